// VG_TRY(expr): evaluates a Status and returns its error from the enclosing function (which
// returns a Status or a Result) when it is not ok. Used by the strict JSON readers.
#pragma once

#include "util/error.hpp"

#define VG_TRY(expr)                       \
    do {                                   \
        ::vg::Status _s = (expr);          \
        if (!_s.isOk()) return _s.error(); \
    } while (0)
