// quorvel-agent: the program entry. Everything lives in the library; see
// src/frame for the command line and the process frame.
#include "frame/root_command.h"

int main(int argc, char** argv) { return quorvel::frame::Main(argc, argv); }
