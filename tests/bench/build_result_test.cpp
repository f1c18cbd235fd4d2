#include <gtest/gtest.h>

#include "bench/metrics.h"
