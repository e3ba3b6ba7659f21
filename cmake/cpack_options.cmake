# Read by cpack for each generator: the archives take their time stamps from SOURCE_DATE_EPOCH.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_SOURCE_DATE_EPOCH}")
