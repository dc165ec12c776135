"""Backups and restores: manifest, round trips in the clear and encrypted, keys, failures."""

import json
import os
import sqlite3
import stat

import grpc
import pytest

from conftest import KEY_A, KEY_B, pb, structured

SECRET = "cobaltmoth"


def fill(backend, tmp_path, word=SECRET, source="vault"):
    folder = tmp_path / f"src-{word}"
    folder.mkdir(exist_ok=True)
    (folder / "secret.md").write_text(f"The {word} plan is confidential.", encoding="utf-8")
    (folder / "code.py").write_text(f"def {word}_check():\n    return True\n", encoding="utf-8")
    r = backend.call("IngestDocumentsDirectory", pb.IngestDocumentsDirectoryRequest(
        directory_path=str(folder), source=source, sync=True))
    assert not r.is_error, r.error


def found(backend, word=SECRET) -> bool:
    r = backend.call("SearchDocuments", pb.SearchDocumentsRequest(query=word))
    assert not r.is_error, r.error
    return bool(structured(r)["results"])


def backup(backend, folder, label=""):
    r = backend.call("CreateBackup", pb.CreateBackupRequest(output_dir=str(folder), label=label))
    assert not r.is_error, r.error
    return structured(r)


def restore(backend, path, old_key=""):
    return backend.call("RestoreBackup", pb.RestoreBackupRequest(
        backup_path=path, old_encryption_key=old_key))


def test_round_trip_in_the_clear(backend, tmp_path):
    fill(backend, tmp_path)
    made = backup(backend, tmp_path / "backups", label="before cleanup")
    folder = tmp_path / "backups" / made["name"]
    assert made["name"].endswith("before-cleanup") and made["path"] == str(folder)
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["label"] == "before cleanup" and manifest["encryption_enabled"] is False
    assert manifest["at_rest"]["sealed"] == []
    assert manifest["documents"] == 2 and manifest["sizes"]["total_bytes"] > 0
    assert (folder / "documents" / "src-cobaltmoth" / "secret.md").is_file()
    assert sorted(p.name for p in folder.iterdir()) == ["code", "documents", "manifest.json", "velmo.db"]
    assert "not encrypted" in backend.call("CreateBackup", pb.CreateBackupRequest(
        output_dir=str(tmp_path / "more"))).text

    backend.call("DeleteSource", pb.DeleteSourceRequest(source="vault", delete_files=True))
    assert not found(backend)
    r = restore(backend, made["path"])
    assert not r.is_error, r.error
    assert found(backend)
    assert (backend.root / "data" / "documents" / "src-cobaltmoth" / "secret.md").is_file()
    assert structured(backend.call("GetClassInfo", pb.GetClassInfoRequest(class_name="x"))) \
        ["found"] is False  # symbol index usable after the swap
    code = backend.call("GetFunctionDetails", pb.GetFunctionDetailsRequest(
        function_name=f"{SECRET}_check"))
    assert structured(code)["found"] is True


def test_encrypted_data_at_rest_and_backup(backend_factory, tmp_path):
    backend = backend_factory(key=KEY_A)
    fill(backend, tmp_path)
    conn = sqlite3.connect(backend.root / "data" / "velmo.db")
    bodies = b"".join(row[0] for row in conn.execute("SELECT body FROM chunks"))
    conn.close()
    assert SECRET.encode() not in bodies and b"confidential" not in bodies
    mirror = (backend.root / "data" / "documents" / "src-cobaltmoth" / "secret.md").read_bytes()
    assert SECRET.encode() not in mirror
    assert found(backend)

    made = backup(backend, tmp_path / "bk")
    assert made["encryption_enabled"] is True
    listed = structured(backend.call("ListBackups", pb.ListBackupsRequest(
        backups_dir=str(tmp_path / "bk"))))["backups"]
    assert [(b["name"], b["encryption_enabled"]) for b in listed] == [(made["name"], True)]
    assert set(listed[0]) >= {"path", "name", "timestamp", "label", "size_human"}


def test_the_data_folder_is_private_and_what_is_sealed_is_said(backend_factory, tmp_path):
    # As an earlier version left it: readable by everyone.
    data = tmp_path / "install" / "data"
    data.mkdir(parents=True)
    (data / "velmo.db").touch()
    os.chmod(data, 0o755)
    os.chmod(data / "velmo.db", 0o644)
    backend = backend_factory(root=tmp_path / "install", key=KEY_A)
    fill(backend, tmp_path)
    assert stat.S_IMODE(data.stat().st_mode) == 0o700
    for name in ("velmo.db", "velmo.db-wal", "velmo.db-shm"):
        assert stat.S_IMODE((data / name).stat().st_mode) == 0o600, name

    line = backend.wait_log("Velmo backend listening on")
    assert ("sealed with AES-256-GCM: chunk texts, symbol signatures and doc comments, mirrored"
            " copies of ingested files; in the clear: full-text index") in line
    made = backup(backend, tmp_path / "bk")
    folder = tmp_path / "bk" / made["name"]
    manifest = json.loads((folder / "manifest.json").read_text())
    assert manifest["encryption_enabled"] is True
    assert manifest["at_rest"]["sealed"] == ["chunk texts", "symbol signatures and doc comments",
                                             "mirrored copies of ingested files"]
    assert manifest["at_rest"]["in_clear"][0].startswith("full-text index")
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert stat.S_IMODE((folder / "velmo.db").stat().st_mode) == 0o600


@pytest.mark.parametrize("old_key,error_part", [
    ("", "encrypted under another key"),
    ("33" * 32, "does not match"),
    ("not-hex", "64 hexadecimal digits"),
])
def test_restore_on_another_machine_needs_the_old_key(backend_factory, tmp_path, old_key, error_part):
    source = backend_factory(key=KEY_A)
    fill(source, tmp_path)
    made = backup(source, tmp_path / "bk")
    target = backend_factory(key=KEY_B)
    fill(target, tmp_path, word="tinplate", source="local")
    r = restore(target, made["path"], old_key)
    assert r.is_error and error_part in r.error
    # Nothing of the live data was touched.
    assert found(target, "tinplate") and not found(target)


def test_cross_key_restore_re_encrypts_under_the_current_key(backend_factory, tmp_path):
    source = backend_factory(key=KEY_A)
    fill(source, tmp_path)
    made = backup(source, tmp_path / "bk")
    target = backend_factory(key=KEY_B)
    r = restore(target, made["path"], KEY_A)
    assert not r.is_error, r.error
    assert structured(r)["re_encrypted"] is True and found(target)
    root = target.root
    assert target.stop() == 0
    # The restored data now belongs to key B alone.
    again = backend_factory(root=root, key=KEY_B)
    assert found(again)
    mirror = root / "data" / "documents" / "src-cobaltmoth" / "secret.md"
    assert SECRET.encode() not in mirror.read_bytes()
    assert again.stop() == 0
    wrong = backend_factory(root=root, key=KEY_A)
    assert structured(wrong.call("HealthCheck", pb.EmptyRequest()))["status"] == "degraded"


def test_clear_backup_restored_under_a_key_and_back(backend_factory, tmp_path):
    clear = backend_factory()
    fill(clear, tmp_path)
    made = backup(clear, tmp_path / "bk")
    keyed = backend_factory(key=KEY_A)
    assert not restore(keyed, made["path"]).is_error
    assert found(keyed)
    conn = sqlite3.connect(keyed.root / "data" / "velmo.db")
    assert SECRET.encode() not in b"".join(r[0] for r in conn.execute("SELECT body FROM chunks"))
    conn.close()
    # And an encrypted backup restored where no key is set comes back in the clear.
    encrypted = backup(keyed, tmp_path / "bk2")
    plain = backend_factory()
    assert not restore(plain, encrypted["path"], KEY_A).is_error
    assert found(plain)


def test_damaged_or_foreign_backups_leave_live_data_alone(backend, tmp_path):
    fill(backend, tmp_path)
    made = backup(backend, tmp_path / "bk")
    not_backup = tmp_path / "empty"
    not_backup.mkdir()
    r = restore(backend, str(not_backup))
    assert r.is_error and "manifest.json" in r.error

    damaged = tmp_path / "bk" / made["name"]
    (damaged / "velmo.db").write_bytes(b"garbage" * 1000)
    r = restore(backend, str(damaged))
    assert r.is_error and found(backend)
    assert not any(p.name.startswith(".restore-") for p in (backend.root / "data").iterdir())

    (damaged / "manifest.json").write_text("{ not json", encoding="utf-8")
    r = restore(backend, str(damaged / "manifest.json"))
    assert r.is_error and "manifest" in r.error


def test_a_failed_run_with_a_job_id_ends_the_call_with_an_error(backend, tmp_path):
    # The web console reads only the RPC status of these calls, never the reply.
    with pytest.raises(grpc.RpcError) as caught:
        backend.call("RestoreBackup", pb.RestoreBackupRequest(
            backup_path=str(tmp_path / "nothing"), job_id="0123abcd-0000-4000-8000-000000000001"))
    assert caught.value.code() == grpc.StatusCode.FAILED_PRECONDITION
    assert "not found" in caught.value.details()


def test_list_backups_of_a_missing_folder_is_empty(backend, tmp_path):
    r = backend.call("ListBackups", pb.ListBackupsRequest(backups_dir=str(tmp_path / "none")))
    assert not r.is_error and structured(r)["backups"] == []
    # The default folder is data/backups under the root.
    fill(backend, tmp_path)
    assert not backend.call("CreateBackup", pb.CreateBackupRequest()).is_error
    listed = structured(backend.call("ListBackups", pb.ListBackupsRequest()))["backups"]
    assert len(listed) == 1 and listed[0]["path"].startswith(str(backend.root / "data" / "backups"))
