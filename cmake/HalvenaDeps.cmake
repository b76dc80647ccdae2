# Libraries every build of the core needs (the main build and the fuzzing build).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

# The build tree finds its resources here; installed copies look in share/halvena.
get_filename_component(HALVENA_SOURCE_RESOURCES "${CMAKE_CURRENT_LIST_DIR}/../resources" ABSOLUTE)
