// Gzip compression of a finished file, replacing it.
#pragma once

#include <stop_token>
#include <string>

#include "pkg/platform/error/error.h"

namespace diskmon::rotate {

// Compresses src into the gzip file dst and then removes src.
//
// The data goes to dst + ".tmp" first and is renamed to dst only when
// complete, so an existing dst is always a whole gzip file. dst gets src's
// permission bits and, where allowed, its owner. An existing dst or temporary
// file is overwritten.
//
// When stop is requested part-way, the temporary file is removed, src stays
// in place and no error is returned. On failure src stays in place too and
// the error names the failed operation and path.
Error GzipFile(const std::string& src, const std::string& dst, std::stop_token stop);

}  // namespace diskmon::rotate
