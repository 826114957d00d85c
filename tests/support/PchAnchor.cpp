// The translation unit that carries the test programs' precompiled headers (see CMakeLists.txt).
#include <gtest/gtest.h>
