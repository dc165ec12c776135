#!/bin/sh
# An interpreter stand-in for the launcher's set-up tests. It answers what the set-up asks of an
# interpreter, records each call in $FAKE_PYTHON_RECORD, fails the step named by
# $FAKE_PYTHON_FAIL (an install without the index also fails with $FAKE_PYTHON_MISSING_LOCALLY;
# pip reports itself as $FAKE_PIP_VERSION), and hangs with a child of its own (its id in $FAKE_PYTHON_HANG_PIDFILE) in
# the step named by $FAKE_PYTHON_HANG. The package list install writes the pip and Python
# settings it was given to $FAKE_PYTHON_ENV_RECORD. Creating ".venv" copies this script in as its
# interpreter.
step=other
case "$1" in
  --version) step=version ;;
  -m)
    case "$2" in
      venv) step=venv ;;
      ensurepip) step=ensurepip ;;
      pip)
        case "$*" in
          "-m pip --version") step=pipversion ;;
          *--upgrade\ pip*) step=upgrade ;;
          *--index-url*) step=torch ;;
          *\ -r\ *) step=requirements ;;
          *) step=pip ;;
        esac ;;
    esac ;;
  -c)
    case "$2" in
      *torch.cuda*) step=cuda ;;
      *) step=imports ;;
    esac ;;
esac
if [ -n "$FAKE_PYTHON_RECORD" ]; then echo "$step $*" >>"$FAKE_PYTHON_RECORD"; fi
if [ "$step" = requirements ] && [ -n "$FAKE_PYTHON_ENV_RECORD" ]; then
  env | grep -E '^(PIP_|PYTHONUNBUFFERED=)' | sort >"$FAKE_PYTHON_ENV_RECORD"
fi
if [ "$step" = "$FAKE_PYTHON_HANG" ]; then
  sleep 600 &
  echo $! >"$FAKE_PYTHON_HANG_PIDFILE"
  wait
fi
# Packages the machine does not have: an install that may not use the index fails.
if [ "$step" = requirements ] && [ -n "$FAKE_PYTHON_MISSING_LOCALLY" ]; then
  case "$*" in *--no-index*)
    echo "ERROR: No matching distribution found for velmotiny" >&2
    exit 1 ;;
  esac
fi
if [ "$step" = "$FAKE_PYTHON_FAIL" ]; then
  echo "fake failure of the $step step" >&2
  exit 1
fi
case $step in
  version) echo "Python ${FAKE_PYTHON_VERSION:-3.11.4}" ;;
  pipversion) echo "pip ${FAKE_PIP_VERSION:-23.0.1} from /fake/pip (python 3.11)" ;;
  venv) mkdir -p .venv/bin && cp "$0" .venv/bin/python ;;
  imports) if [ "$FAKE_PYTHON_IMPORTS" != no-ok ]; then echo OK; fi ;;
esac
exit 0
