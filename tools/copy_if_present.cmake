# cmake -DFROM=FILE -DTO=FILE -P copy_if_present.cmake: copies FROM to TO when FROM
# exists and TO differs; a build that has not made FROM yet leaves TO as it is.
if(EXISTS "${FROM}")
  configure_file("${FROM}" "${TO}" COPYONLY)
endif()
