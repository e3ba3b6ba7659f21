# The warnings that the project's own targets take, as an interface target to link: the
# program, its tests and the host's tests. GoogleTest's own build keeps its own flags.
add_library(velloth_warnings INTERFACE)
if(MSVC)
  target_compile_options(velloth_warnings INTERFACE /W4)
else()
  # Designated initialisers that leave members at their defaults are intended, not forgotten.
  target_compile_options(velloth_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion
                                                    -Wshadow -Wno-missing-field-initializers)
endif()
