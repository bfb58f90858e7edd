#pragma once
// This build's programs and the checkout they were built from. Defined in a file the build
// generates, so that no other object's compile command names the checkout's path and a compiler
// cache serves every clone of the same sources.
namespace quillfen::testing {

const char* quillfenBinary();
// The same program stamped with a newer version, for the self-update loop.
const char* quillfenNextBinary();
// The program with its seams set from QUILLFEN_TEST_* variables (tests/under_test_main.cpp).
const char* quillfenUnderTestBinary();
const char* sourceDir();

}  // namespace quillfen::testing
