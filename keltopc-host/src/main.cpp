// The Windows executable's entry: everything happens in app::run.
#include "keltopc_host/win/app.hpp"

int main() { return keltopc_host::win::app::run(); }
