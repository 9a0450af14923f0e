// A plug-in that needs a symbol nobody provides: loading it fails.
extern "C" int kovra_test_symbol_that_is_missing();

namespace {
int s_value = kovra_test_symbol_that_is_missing();
}

extern "C" int kovra_test_broken_value() { return s_value; }
