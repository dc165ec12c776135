# cmake -DOUT=<file> -DIN="<a>;<b>;..." -P concat.cmake: writes the inputs one after another,
# each followed by a line end, so that two minified scripts never run into each other.
file(WRITE "${OUT}.tmp" "")
foreach(f IN LISTS IN)
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing ${f}: run `npm ci` in the repository (make build does it)")
  endif()
  file(READ "${f}" content)
  file(APPEND "${OUT}.tmp" "${content}\n")
endforeach()
file(RENAME "${OUT}.tmp" "${OUT}")
