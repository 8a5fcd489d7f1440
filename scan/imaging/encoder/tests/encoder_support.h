// Test support for the encoder: page buffers filled with known pixels through
// the page buffer's own code, the encoder loaded by its Windows name, and the
// outside validators run on the files it wrote.
#pragma once

#include <brisol.h>
#include <pagebuffer.h>
#include <root_test.h>

#include <memory>
#include <string>
#include <vector>

namespace encoder_test {

struct PageShape {
  int width, height, bits, dpi;
  int bytes_per_row = 0;  // 0: rows padded to 32-bit words
  int seed = 0;           // varies the pixels between pages
};

// The padded row length the BMP and TIFF writers use.
int padded_stride(int width, int bits);
// The page's intended value of component c at (x, y): 0..255; a 1-bit pixel is 0 or 255.
int pixel(const PageShape& shape, int x, int y, int c);
// Fills a fresh page buffer with the shape's pixels (padding bytes 0xEE).
void fill_page(APP& page, const PageShape& shape);

// Runs a shell command; its standard output and error together.
std::string run(const std::string& command, int* status = nullptr);

// A decoded PNM (P5 or P6) image.
struct Pnm {
  int width = 0, height = 0, channels = 0;
  std::vector<unsigned char> data;
  int at(int x, int y, int c) const { return data[(size_t(y) * width + x) * channels + c]; }
};
bool read_pnm(const std::string& host_path, Pnm& out);

// Decodes a JPEG with djpeg; `verbose` receives its marker listing (density, frame type).
bool djpeg(const std::string& jpeg, const std::string& work_dir, Pnm& out, std::string* verbose = nullptr);

// Checks a decoded image against the page (JPEG tolerances; 1-bit thresholded).
void expect_matches(const Pnm& image, const PageShape& shape);

struct Exports {
  HMODULE module = nullptr;
  SaveFileFn SaveFile = nullptr;
  SaveAsBMPFn SaveAsBMP = nullptr;
  SaveAsJPGFn SaveAsJPG = nullptr;
  SaveAsTIFFFn SaveAsTIFF = nullptr;
  SaveAsPDFFn SaveAsPDF = nullptr;
  PDF_AddPageFn PDF_AddPage = nullptr;
  PDF_FinishFn PDF_Finish = nullptr;
  OFD_FinishFn OFD_Finish = nullptr;
  PDF_DOC_FinishFn PDF_DOC_Finish = nullptr;
  BmpToJpgFn BmpToJpg = nullptr;
  SaveAsOCRFormatFn SaveAsOCRFormat = nullptr;
};

// A root with the encoder installed in the program folder under the model prefix.
class EncoderTest : public winp::testing::RootTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Host path of a file in the test's output folder C:\out (made in SetUp).
  std::string out_host(const std::string& name) { return host(out(name)); }
  std::u16string out(const std::string& name);
  // A host folder for the validators' own files, outside the user's temporary folder.
  std::string work_dir() { return root() + "/work"; }
  // Names left in the user's temporary folder.
  std::vector<std::string> temp_files();

  Exports e;
};

}  // namespace encoder_test
