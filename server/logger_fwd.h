#pragma once
// Names the logging library's logger type without pulling in its logging
// machinery, which is slow to compile: only the files that log include it.

#include "quill/core/Attributes.h"
#include "quill/core/FrontendOptions.h"

QUILL_BEGIN_NAMESPACE
template <typename TFrontendOptions>
class LoggerImpl;
using Logger = LoggerImpl<FrontendOptions>;
QUILL_END_NAMESPACE
