# Messages for protobuf's lite runtime. The agent only ever encodes and
# decodes the binary wire format, so it links libprotobuf-lite, which has no
# descriptors, reflection or text format: that keeps about 2 MiB of library
# out of every process. The .proto files stay as they are (the test peers
# read them too); each is copied into the build tree with
# `option optimize_for = LITE_RUNTIME;` appended, and the copies are compiled.
# Imported well-known types (google/protobuf/duration.proto, ...) are copied
# and compiled the same way, since a lite message can only use lite ones.
#
#   quorvel_lite_protos(<sources-var> <gen-dir> ROOT:NAME...)
#
# ROOT is an import root, NAME a file below it without ".proto"; every NAME
# is imported by that path. Sets <sources-var> to the generated .pb.cc files;
# their headers are in <gen-dir>.

set(QUORVEL_LITE_PROTO_COPY ${CMAKE_CURRENT_LIST_DIR}/lite_proto_copy.cmake)

function(quorvel_lite_protos out_sources gen_dir)
  set(copy_dir ${gen_dir}/proto)
  set(copies)
  set(sources)
  set(outputs)
  foreach(entry ${ARGN})
    string(FIND "${entry}" ":" colon)
    string(SUBSTRING "${entry}" 0 ${colon} root)
    math(EXPR name_start "${colon} + 1")
    string(SUBSTRING "${entry}" ${name_start} -1 name)
    add_custom_command(
      OUTPUT ${copy_dir}/${name}.proto
      COMMAND ${CMAKE_COMMAND} -DIN=${root}/${name}.proto -DOUT=${copy_dir}/${name}.proto -P ${QUORVEL_LITE_PROTO_COPY}
      DEPENDS ${root}/${name}.proto ${QUORVEL_LITE_PROTO_COPY}
      COMMENT "Copying ${name}.proto for the lite runtime")
    list(APPEND copies ${copy_dir}/${name}.proto)
    list(APPEND sources ${gen_dir}/${name}.pb.cc)
    list(APPEND outputs ${gen_dir}/${name}.pb.cc ${gen_dir}/${name}.pb.h)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc --cpp_out=${gen_dir} -I ${copy_dir} ${copies}
    DEPENDS ${copies}
    COMMENT "Generating lite messages in ${gen_dir}")
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-Wno-unused-parameter")
  set(${out_sources} ${sources} PARENT_SCOPE)
endfunction()
