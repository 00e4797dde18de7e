// For tests of a refused random source: while a refusal is set, the program's own getrandom
// fails with that error number (0 lets it through again).
#pragma once

namespace korvane_test {

void refuse_random(int error_number);

} // namespace korvane_test
