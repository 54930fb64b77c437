// Precompiled into every test binary: the test framework, the JSON reader and the
// standard headers nearly every test includes. Parsing them once per binary instead of
// once per file is most of what a test file costs to compile.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
