"""Builds a pure-Python wheel of one module for the launcher's set-up tests, without network or
build tools: make_wheel.py OUT_DIR NAME VERSION SOURCE_FILE prints the wheel's path."""
import base64
import hashlib
import os
import sys
import zipfile

out_dir, name, version, source_file = sys.argv[1:5]
with open(source_file, encoding="utf-8") as f:
    source = f.read()
dist_info = f"{name}-{version}.dist-info"
files = {
    f"{name}/__init__.py": source,
    f"{dist_info}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n",
    f"{dist_info}/WHEEL": "Wheel-Version: 1.0\nGenerator: velmo-tests\nRoot-Is-Purelib: true\n"
    "Tag: py3-none-any\n",
}


def record_line(path, text):
    data = text.encode()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


record = [record_line(path, text) for path, text in files.items()]
files[f"{dist_info}/RECORD"] = "\n".join(record + [f"{dist_info}/RECORD,,"]) + "\n"
wheel = os.path.join(out_dir, f"{name}-{version}-py3-none-any.whl")
with zipfile.ZipFile(wheel, "w") as archive:
    for path, text in files.items():
        archive.writestr(path, text)
print(wheel)
