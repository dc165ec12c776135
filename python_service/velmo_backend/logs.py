"""Log output: level-tagged lines on stdout (the server captures them) and the two files
velmo-python.log / velmo-python.json that the server's job watchers read back."""

import json
import logging
import logging.handlers
import sys
import time
from pathlib import Path

LOGGER_NAME = "velmo"
_MAX_BYTES = 10 * 1024 * 1024
_BACKUPS = 3


class _JsonFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        entry = {
            "time": time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(record.created))
            + f".{int(record.msecs):03d}Z",
            "level": record.levelname,
            "logger": record.name,
            "message": record.getMessage(),
        }
        if record.exc_info:
            entry["exception"] = self.formatException(record.exc_info)
        return json.dumps(entry, ensure_ascii=False)


def setup(log_dir: Path, level: int = logging.INFO) -> logging.Logger:
    text_format = logging.Formatter("%(asctime)s [%(levelname)s] %(name)s: %(message)s")
    logger = logging.getLogger(LOGGER_NAME)
    logger.setLevel(level)
    logger.propagate = False
    for handler in list(logger.handlers):
        logger.removeHandler(handler)
        handler.close()

    console = logging.StreamHandler(sys.stdout)
    console.setFormatter(text_format)
    logger.addHandler(console)
    try:
        log_dir.mkdir(parents=True, exist_ok=True)
        text_file = logging.handlers.RotatingFileHandler(
            log_dir / "velmo-python.log", maxBytes=_MAX_BYTES, backupCount=_BACKUPS, encoding="utf-8")
        text_file.setFormatter(text_format)
        json_file = logging.handlers.RotatingFileHandler(
            log_dir / "velmo-python.json", maxBytes=_MAX_BYTES, backupCount=_BACKUPS, encoding="utf-8")
        json_file.setFormatter(_JsonFormatter())
        logger.addHandler(text_file)
        logger.addHandler(json_file)
    except OSError as err:
        logger.warning("Log files unavailable in %s: %s", log_dir, err)
    return logger


def get() -> logging.Logger:
    return logging.getLogger(LOGGER_NAME)
