# cmake -DIN=a.proto -DOUT=b.proto -P lite_proto_copy.cmake: writes IN to OUT
# with the lite runtime option appended (see protobuf_lite.cmake).
file(READ ${IN} text)
file(WRITE ${OUT} "${text}\n// Added by the build: the agent links protobuf's lite runtime.\noption optimize_for = LITE_RUNTIME;\n")
