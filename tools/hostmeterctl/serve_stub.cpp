#include "cli.h"
namespace hmctl { int serve_command(const CommandArgs &, Console &con) { return needs_sqlite("serve", con); } }
