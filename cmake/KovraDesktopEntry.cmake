# Run by `cmake --install`: writes the desktop entry for the install prefix
# then known (cmake --install --prefix may name another than the configured
# one) and installs it with the other files.
# In: KOVRA_DESKTOP_TEMPLATE, KOVRA_DESKTOP_WORK (a folder of the build),
#     KOVRA_DESKTOP_ID, KOVRA_DESKTOP_PROGRAM (the main program's installed path).

# Exec takes the program as one quoted argument: inside the quotes ", `, $
# and \ are escaped with a backslash, and "%" is doubled (field codes); the
# value itself then escapes its backslashes again, as every string value does.
set(_arg "${KOVRA_DESKTOP_PROGRAM}")
string(REPLACE "\\" "\\\\" _arg "${_arg}")
string(REPLACE "\"" "\\\"" _arg "${_arg}")
string(REPLACE "`" "\\`" _arg "${_arg}")
string(REPLACE "$" "\\$" _arg "${_arg}")
string(REPLACE "%" "%%" _arg "${_arg}")
set(KOVRA_DESKTOP_EXEC "\"${_arg}\"")
string(REPLACE "\\" "\\\\" KOVRA_DESKTOP_EXEC "${KOVRA_DESKTOP_EXEC}")
string(REPLACE "\\" "\\\\" KOVRA_DESKTOP_TRYEXEC "${KOVRA_DESKTOP_PROGRAM}")

file(READ "${KOVRA_DESKTOP_TEMPLATE}" _entry)
string(CONFIGURE "${_entry}" _entry @ONLY)
# A work folder of its own for each destination: installs into two prefixes
# at once must not hand each other their entries.
string(SHA1 _where "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_work "${KOVRA_DESKTOP_WORK}/${_where}")
file(MAKE_DIRECTORY "${_work}")
file(WRITE "${_work}/${KOVRA_DESKTOP_ID}.desktop" "${_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${_work}/${KOVRA_DESKTOP_ID}.desktop")
