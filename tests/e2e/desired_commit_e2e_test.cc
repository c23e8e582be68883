// Placeholder: filled in by the tests of this area.
#include <gtest/gtest.h>
