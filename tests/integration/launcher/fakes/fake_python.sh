#!/bin/sh
# An interpreter stand-in for the launcher's set-up tests. It answers what the set-up asks of an
# interpreter, records each call in $FAKE_PYTHON_RECORD, fails the step named by
# $FAKE_PYTHON_FAIL (an install without the index also fails with $FAKE_PYTHON_MISSING_LOCALLY;
# pip reports itself as $FAKE_PIP_VERSION), and hangs with a child of its own (its id in $FAKE_PYTHON_HANG_PIDFILE) in
# the step named by $FAKE_PYTHON_HANG. The package list install writes the pip and Python
# settings it was given to $FAKE_PYTHON_ENV_RECORD. Creating a virtual environment copies this
# script in as its interpreter. The module check fails for the module named by
# $FAKE_PYTHON_LACKS.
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
      *ensurepip*) step=modules ;;
      *) step=imports ;;
    esac ;;
esac
# The module check's code runs over several lines: it is recorded by its name alone.
if [ -n "$FAKE_PYTHON_RECORD" ]; then
  if [ "$step" = modules ]; then echo modules; else echo "$step $*"; fi >>"$FAKE_PYTHON_RECORD"
fi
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
  venv)
    for dir in "$@"; do :; done
    mkdir -p "$dir/bin" && cp "$0" "$dir/bin/python" ;;
  modules)
    if [ -n "$FAKE_PYTHON_LACKS" ]; then
      echo "no working $FAKE_PYTHON_LACKS module (ModuleNotFoundError: No module named '_$FAKE_PYTHON_LACKS')"
    else
      echo OK
    fi ;;
  imports) if [ "$FAKE_PYTHON_IMPORTS" != no-ok ]; then echo OK; fi ;;
esac
exit 0
