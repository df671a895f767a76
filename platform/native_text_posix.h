#pragma once

// The conversions once had this name, when only the POSIX back end had them.
#include "platform/native_text.h"
