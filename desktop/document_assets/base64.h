#pragma once
// The document assets use the core's canonical base64 (core/text/base64.h).

#include "core/text/base64.h"

namespace orvo::desktop::document_assets {

using core::base64_decode_canonical;
using core::base64_encode;

}  // namespace orvo::desktop::document_assets
