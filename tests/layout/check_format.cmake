# Fails when a C or C++ file of the tree is not laid out as .clang-format says.
#   cmake -DCLANG_FORMAT=clang-format -DROOT=<source tree> -P check_format.cmake
# `clang-format -i FILE…` lays them out.
set(files)
foreach(folder src host tests bench fuzz)
  file(GLOB_RECURSE found ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.inl
       ${ROOT}/${folder}/*.c)
  list(APPEND files ${found})
endforeach()
list(SORT files)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror --style=file ${files}
  RESULT_VARIABLE status ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${report}\nNot laid out as .clang-format says: run clang-format -i on the files above")
endif()
list(LENGTH files count)
message(STATUS "${count} files laid out as .clang-format says")
