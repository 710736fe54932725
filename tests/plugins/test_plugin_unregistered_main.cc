// Registers nothing, so the handler finds no plugin under the name.
#include "tests/plugins/test_plugin.h"

int main() { testplugin::Run(nullptr, nullptr); }
