#include "frame/root_command.h"
namespace quorvel::frame {
int Main(int, char**) { return 0; }
}
