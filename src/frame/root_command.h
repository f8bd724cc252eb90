// Program entry of quorvel-agent (placeholder until the process frame lands).
#pragma once
namespace quorvel::frame {
int Main(int argc, char** argv);
}
