#pragma once
// Names the logging library's logger type without pulling in its logging
// machinery, which is slow to compile: only the files that log include it.

#include "quill/core/Attributes.h"

QUILL_BEGIN_NAMESPACE
struct FrontendOptions;
template <typename TFrontendOptions>
class LoggerImpl;
using Logger = LoggerImpl<FrontendOptions>;
QUILL_END_NAMESPACE
