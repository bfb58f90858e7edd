#pragma once
// The mark for checks that fail against a real cluster (or the fake made as strict as one)
// because of a known fault of the program.
#include <functional>
#include <string>

namespace quillfen::testing {

// Runs `check`. A check that fails is a known fault of "Sound behaviour on a real cluster"
// (issue 17): the test is reported as skipped, naming the fault and what failed. A check that
// passes fails the test, so the mark goes once the fault is fixed.
void knownFault(const std::string& fault, const std::function<void()>& check);

}  // namespace quillfen::testing
