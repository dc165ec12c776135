/*
 * Derives the data key from two texts, the device fingerprint and the installation identifier. The
 * fingerprint is the hash of the machine identifier; decoded to bytes it is the HKDF secret, and
 * as text it goes into the salt together with the installation identifier. Nothing is stored here:
 * the same two inputs give the same key, and a change in either, or in the labels, gives another
 * key that cannot read the data encrypted before.
 */
#include "encryption/data_key.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "base/hex.h"
#include "platform/machine_id.h"

namespace velmo::encryption {

namespace {

// Part of every key ever derived: changing either makes stored data unreadable.
constexpr std::string_view kSaltLabel = "velmo-data-key-salt-v1.0:";
constexpr std::string_view kContextLabel = "velmo-data-key-v1.0";
// Catches an accidental edit that changes a label's length; an edit of the same length still
// compiles and changes the key.
static_assert(kSaltLabel.size() == 25 && kContextLabel.size() == 19);

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Reports the oldest queued error and then empties the queue, so that leftovers do not turn up in
// the report of a later, unrelated failure.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

// Why a text is not hexadecimal, in the terms of its first fault.
std::string HexFault(std::string_view text) {
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return fmt::format("invalid byte: {:#04x}", static_cast<unsigned char>(c));
    }
  }
  return "odd length hex string";
}

}  // namespace

std::string FingerprintOf(const std::string& machine_id) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(machine_id.data()), machine_id.size(), digest);
  return base::HexEncode(digest);
}

base::Result<std::string> DeviceFingerprint() {
  auto id = platform::readMachineGuid();
  if (!id) return std::unexpected(id.error());
  return FingerprintOf(*id);
}

// Runs both HKDF steps, extract and expand, through OpenSSL's KDF interface. SHA-256 limits the
// output to 255 * 32 = 8160 bytes; a longer request comes back as an error.
base::Result<std::vector<uint8_t>> HkdfSha256(std::span<const uint8_t> secret,
                                              std::span<const uint8_t> salt,
                                              std::span<const uint8_t> info, size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
      EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), &EVP_KDF_free);
  if (!kdf) return base::Fail(OpenSslError());
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                &EVP_KDF_CTX_free);
  if (!ctx) return base::Fail(OpenSslError());

  char digest[] = "SHA256";
  // OpenSSL takes non-const pointers but only reads the buffers.
  auto octets = [](const char* name, std::span<const uint8_t> data) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<uint8_t*>(data.data()), data.size());
  };
  // The array holds pointers, not copies, so digest and the three inputs must stay alive until
  // EVP_KDF_derive returns. The end marker is required, and the length 0 for the digest name lets
  // OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      octets(OSSL_KDF_PARAM_KEY, secret),
      octets(OSSL_KDF_PARAM_SALT, salt),
      octets(OSSL_KDF_PARAM_INFO, info),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1)
    return base::Fail(OpenSslError());
  return out;
}

base::Result<DataKey> DeriveDataKey(const std::string& installation_id,
                                    const std::string& fingerprint) {
  if (installation_id.empty() || fingerprint.empty()) {
    return base::Fail("installation identifier and device fingerprint must both be non-empty");
  }
  auto secret = base::HexDecode(fingerprint);
  if (!secret)
    return base::Fail("failed to hex-decode device fingerprint: " + HexFault(fingerprint));

  std::string salt_input;
  // The layout is label, installation identifier, ":", fingerprint text, and its bytes are part of
  // the key. The fingerprint goes in as written, so another letter case would change the key even
  // if it decodes to the same bytes.
  salt_input.append(kSaltLabel).append(installation_id).append(":").append(fingerprint);
  uint8_t salt[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(salt_input.data()), salt_input.size(), salt);

  auto okm = HkdfSha256(*secret, salt, Bytes(kContextLabel), 32);
  if (!okm) return std::unexpected(okm.error().Wrap("failed to derive key via HKDF"));
  DataKey key{};
  // The 32 bytes requested above fill DataKey exactly; the two sizes must change together.
  std::copy(okm->begin(), okm->end(), key.begin());
  return key;
}

}  // namespace velmo::encryption
