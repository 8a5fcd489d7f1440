// Where the scanned pages go: PNM files written here, or the formats of the package's image encoder.
#pragma once

#include <win/types.h>

#include <memory>
#include <string>
#include <vector>

#include "options.h"

namespace scandoc {

struct PageInfo {
  int width, height, bits, resolution;
  size_t row_bytes;  // as the driver delivers them: tightly packed
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool begin(int page, const PageInfo& info, std::string& err) = 0;
  virtual bool rows(const BYTE* data, int count, std::string& err) = 0;
  virtual bool end_page(std::string& err) = 0;
  // Drops the page being written.
  virtual void drop_page() = 0;
  // After the last page (or after a failure: the pages done so far are kept). Returns the files.
  virtual bool finish(std::vector<std::string>& files, std::string& err) = 0;
};

// PNM files named by `pattern`.
std::unique_ptr<Sink> make_pnm_sink(const std::string& pattern);
// The image encoder installed for `model`, saving in `format`; gives up (fail) when it is missing.
std::unique_ptr<Sink> make_encoder_sink(const std::u16string& model, Format format, const std::string& pattern);

}  // namespace scandoc
