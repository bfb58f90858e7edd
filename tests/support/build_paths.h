#pragma once
// This build's programs and the checkout they were built from. Defined in a file the build
// generates, so that no other object's compile command names the checkout's path and a compiler
// cache serves every clone of the same sources.
namespace quillfen::testing {

const char* quillfenBinary();
// The same program stamped with a newer version, for the self-update loop.
const char* quillfenNextBinary();
const char* sourceDir();

}  // namespace quillfen::testing
