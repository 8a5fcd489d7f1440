/*
 * Builds page buffers whose pixels follow a formula, loads the encoder into a test root, and turns
 * what the encoder wrote back into pixels that can be compared. Filling and checking both call
 * pixel(), so no reference images are stored and a change to the formula moves both sides
 * together. JPEG checks pass through a shell command that decodes to a PNM file, which is then
 * parsed and compared within tolerances. The fixture's SetUp has to succeed before an export is
 * called, since it installs the library, loads it and fills the function pointers.
 */
#include "encoder_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace encoder_test {

namespace fs = std::filesystem;

// Rounds the bits of a row up to whole 32-bit words: 37 pixels at 1 bit give 68 / 32 * 4 = 8
// bytes, and 31 pixels at 24 bits give 775 / 32 * 4 = 96.
int padded_stride(int width, int bits) { return (width * bits + 31) / 32 * 4; }

int pixel(const PageShape& shape, int x, int y, int c) {
  // A checkerboard of blocks 4 wide and 3 high. Just the seed's parity counts here, so seeds 0 and
  // 1 are inverses and seeds 0 and 2 are the same page.
  if (shape.bits == 1) return ((x / 4 + y / 3 + shape.seed) & 1) ? 255 : 0;
  // Gentle gradients: JPEG keeps them within a few levels.
  return (x * 3 + y * 2 + c * 30 + shape.seed * 5) % 240;
}

void fill_page(APP& page, const PageShape& shape) {
  const int stride = shape.bytes_per_row ? shape.bytes_per_row : padded_stride(shape.width, shape.bits);
  ASSERT_TRUE(page.Create(DWORD(stride) * DWORD(shape.height), nullptr));
  page.SetInfo(shape.width, shape.height, shape.bits, stride, shape.dpi);
  for (int y = 0; y < shape.height; ++y) {
    LPBYTE row = nullptr;
    // Two addresses come back: row is where the pixels go, view is what must be unmapped before
    // the next row.
    LPVOID view = page.GetDataHandle(DWORD(y * stride), DWORD(stride), &row);
    ASSERT_NE(view, nullptr);
    std::memset(row, 0xEE, size_t(stride));
    // Bits are ORed in below, so the bytes that hold pixels must start at zero. At width 37 that
    // clears 5 bytes and leaves the last 3 of the 8 at 0xEE.
    if (shape.bits == 1) std::memset(row, 0, size_t(shape.width + 7) / 8);
    for (int x = 0; x < shape.width; ++x) {
      if (shape.bits == 1) {
        if (pixel(shape, x, y, 0)) row[x / 8] |= BYTE(0x80 >> (x % 8));
      } else if (shape.bits == 8) {
        row[x] = BYTE(pixel(shape, x, y, 0));
      } else {
        for (int c = 0; c < 3; ++c) row[x * 3 + c] = BYTE(pixel(shape, x, y, c));
      }
    }
    UnmapViewOfFile(view);
  }
}

std::string run(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  int rc = ::pclose(p);
  // A command ended by a signal reports -1, like a failed popen, so comparing with 0 catches both.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

bool read_pnm(const std::string& host_path, Pnm& out) {
  std::ifstream in(host_path, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> out.width >> out.height >> max;
  // A maximum of 255 means one byte per sample, which the size computed below relies on.
  if (!in || (magic != "P5" && magic != "P6") || max != 255) return false;
  // One whitespace byte ends the header. Left unread, it would shift the samples by one.
  in.get();
  out.channels = magic == "P5" ? 1 : 3;
  out.data.resize(size_t(out.width) * out.height * out.channels);
  in.read(reinterpret_cast<char*>(out.data.data()), std::streamsize(out.data.size()));
  // A file with too few samples sets the stream's fail state and so returns false.
  return bool(in);
}

bool djpeg(const std::string& jpeg, const std::string& work_dir, Pnm& out, std::string* verbose) {
  fs::create_directories(work_dir);
  std::string pnm = work_dir + "/decoded.pnm";
  int status = 0;
  std::string listing = run("djpeg -verbose -pnm -outfile '" + pnm + "' '" + jpeg + "'", &status);
  if (verbose) *verbose = listing;
  bool ok = status == 0 && read_pnm(pnm, out);
  fs::remove(pnm);
  return ok;
}

void expect_matches(const Pnm& image, const PageShape& shape) {
  // The sizes are asserted first because Pnm::at does no bounds check.
  ASSERT_EQ(image.width, shape.width);
  ASSERT_EQ(image.height, shape.height);
  ASSERT_EQ(image.channels, shape.bits == 24 ? 3 : 1);
  long total = 0, worst = 0, wrong_bits = 0;
  for (int y = 0; y < shape.height; ++y)
    for (int x = 0; x < shape.width; ++x)
      for (int c = 0; c < image.channels; ++c) {
        int want = pixel(shape, x, y, c), got = image.at(x, y, c);
        if (shape.bits == 1) {
          wrong_bits += (got > 127) != (want == 255);
        } else {
          long d = std::labs(long(got - want));
          total += d;
          worst = std::max(worst, d);
        }
      }
  if (shape.bits == 1) {
    EXPECT_EQ(wrong_bits, 0);
  } else {
    double mean = double(total) / (double(shape.width) * shape.height * image.channels);
    // The mean catches a general shift, the worst value a local error. Swapped red and blue would
    // differ by at least 60 levels, from the c * 30 term.
    EXPECT_LT(mean, 3.0);
    EXPECT_LT(worst, 24);
  }
}

void EncoderTest::SetUp() {
  RootTest::SetUp();
  const std::u16string folder = u"C:\\Program Files (x86)\\TESSARO\\T7415";
  std::string to = host(folder + u"\\T7415Brisol.dll");
  ASSERT_FALSE(to.empty());
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(BRISOL_DLL, to, fs::copy_options::overwrite_existing);
  fs::create_directories(host(u"C:\\out"));
  // Loads by Windows path the file that was just copied in by host path.
  e.module = LoadLibraryW((folder + u"\\T7415Brisol.dll").c_str());
  ASSERT_NE(e.module, nullptr) << GetLastError();
  // The cast takes its type from the field passed in. EXPECT instead of ASSERT lets one run report
  // each missing export.
  auto bind = [this](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(GetProcAddress(e.module, name));
    EXPECT_NE(fn, nullptr) << name;
  };
  bind(e.SaveFile, "SaveFile");
  bind(e.SaveAsBMP, "SaveAsBMP");
  bind(e.SaveAsJPG, "SaveAsJPG");
  bind(e.SaveAsTIFF, "SaveAsTIFF");
  bind(e.SaveAsPDF, "SaveAsPDF");
  bind(e.PDF_AddPage, "PDF_AddPage");
  bind(e.PDF_Finish, "PDF_Finish");
  bind(e.OFD_Finish, "OFD_Finish");
  bind(e.PDF_DOC_Finish, "PDF_DOC_Finish");
  bind(e.BmpToJpg, "BmpToJpg");
  bind(e.SaveAsOCRFormat, "SaveAsOCRFormat");
}

void EncoderTest::TearDown() {
  // A test that provokes a failed save must itself delete what that save leaves in the folder.
  EXPECT_EQ(temp_files(), std::vector<std::string>()) << "the temporary folder is left as it was";
  if (e.module) FreeLibrary(e.module);
  RootTest::TearDown();
}

std::u16string EncoderTest::out(const std::string& name) { return u"C:\\out\\" + winp::utf8_to_u16(name); }

std::vector<std::string> EncoderTest::temp_files() {
  std::vector<std::string> names;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(host(winp::user_temp_dir()), ec))
    names.push_back(entry.path().filename().string());
  return names;
}

}  // namespace encoder_test
