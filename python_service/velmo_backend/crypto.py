"""Data at rest: AES-256-GCM under the data key, or the clear when there is no key.
Sealed blobs are nonce (12 bytes) + ciphertext with tag; files carry a magic prefix so a
reader can tell an encrypted copy from a clear one."""

import hashlib
import hmac
import os

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

FILE_MAGIC = b"VLMENC1\n"
_NONCE = 12

# What the data key protects, and what stays readable to anyone who can read the data folder
# (which is why that folder is the owner's alone): keyword search needs its index in the clear.
SEALED = ["chunk texts", "symbol signatures and doc comments", "mirrored copies of ingested files"]
IN_CLEAR = ["full-text index (every indexed word of the chunks and of the symbols)",
            "document names, paths, sources, sizes and content hashes",
            "symbol names, kinds, classes, bases and line numbers"]


def at_rest(enabled: bool) -> dict:
    """The parts of the knowledge base sealed under the data key and those in the clear."""
    return {"sealed": list(SEALED) if enabled else [],
            "in_clear": list(IN_CLEAR) + ([] if enabled else list(SEALED))}


def at_rest_text(enabled: bool) -> str:
    if not enabled:
        return "nothing sealed (no data key)"
    return (f"sealed with AES-256-GCM: {', '.join(SEALED)}; in the clear: {'; '.join(IN_CLEAR)}")


class CryptoError(Exception):
    pass


def key_check(key: bytes | None) -> str:
    """A value that identifies a key without revealing it ("" for no key)."""
    if key is None:
        return ""
    return hmac.new(key, b"velmo data key check v1", hashlib.sha256).hexdigest()[:32]


class Cipher:
    def __init__(self, key: bytes | None):
        self.key = key
        self._aead = AESGCM(key) if key else None

    @property
    def enabled(self) -> bool:
        return self._aead is not None

    def seal(self, data: bytes) -> bytes:
        if not self._aead:
            return data
        nonce = os.urandom(_NONCE)
        return nonce + self._aead.encrypt(nonce, data, None)

    def open(self, blob: bytes) -> bytes:
        if not self._aead:
            return bytes(blob)
        try:
            return self._aead.decrypt(blob[:_NONCE], blob[_NONCE:], None)
        except (InvalidTag, ValueError) as err:
            raise CryptoError("cannot decrypt stored data (wrong key?)") from err

    def seal_text(self, text: str) -> bytes:
        return self.seal(text.encode("utf-8"))

    def open_text(self, blob: bytes) -> str:
        return self.open(blob).decode("utf-8", errors="replace")

    def seal_file(self, data: bytes) -> bytes:
        return FILE_MAGIC + self.seal(data) if self._aead else data

    def open_file(self, data: bytes) -> bytes:
        if data.startswith(FILE_MAGIC):
            if not self._aead:
                raise CryptoError("file is encrypted but no key is set")
            return self.open(data[len(FILE_MAGIC):])
        return data
