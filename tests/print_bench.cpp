// A document printed to the ZjStream queue through printdoc, beside a general rasteriser whose one-bit
// page bitmaps go through JBIG-KIT's encoder: wall time, peak memory and cost per page of each, for 1,
// 10 and 50 pages, the two runs alternating over several rounds. JBIG coding costs both sides about the
// same, so the difference is what the print host and the driver add.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Ends the whole run with exit status 1, so callers need no error path of their own: code after a
// failed check can take success for granted.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "print_bench: %s\n", what.c_str());
  std::exit(1);
}

// The text of the pages: the repository's own README, line by line.
std::vector<std::string> text_lines() {
  std::ifstream in(README);
  std::vector<std::string> lines;
  std::string l;
  while (std::getline(in, l)) {
    std::string esc;
    // The cut to 60 bytes comes before the escaping, so a backslash is never parted from the
    // character it protects. Parentheses and backslashes would otherwise end or alter the PDF
    // string the line is placed in. Bytes outside printable ASCII are dropped, and empty lines are
    // kept.
    for (char c : l.substr(0, 60)) {
      if (c == '(' || c == ')' || c == '\\') esc += '\\';
      if (c >= 32 && c < 127) esc += c;
    }
    lines.push_back(esc);
  }
  if (lines.empty()) die("cannot read " README);
  return lines;
}

// A grey picture with the smooth shading, edges and grain of a photograph, different on each page.
std::string photograph(int page, int w, int h) {
  std::string px(size_t(w) * h, '\0');
  // The seed depends on the page alone and advances once per pixel in row order, so the same page
  // number gives the same picture in every run.
  uint32_t seed = 2166136261u ^ uint32_t(page);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double v = 120 + 55 * std::sin(x / (31.0 + page) + page) * std::cos(y / 23.0) +
                 45 * std::sin(std::hypot(x - w * 0.6, y - h * 0.4) / (12.0 + page % 5));
      if ((x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < h * h / 16) v = v * 0.4 + 10;  // a dark object
      seed = seed * 1664525u + 1013904223u;
      // Grain of -8 to 8: the remainder is 0 to 16, shifted down by 8.
      v += int((seed >> 24) % 17) - 8;
      px[size_t(y) * w + x] = char(std::clamp(int(v), 0, 255));
    }
  }
  return px;
}

// zlib takes n as the room in the buffer and hands it back as the length used, so the string is
// sized for the worst case first and cut down afterwards.
std::string deflate(const std::string& raw) {
  uLongf n = compressBound(raw.size());
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                6) != Z_OK)
    die("compress");
  out.resize(n);
  return out;
}

// An A4 document of `pages` pages: a frame and rules, a column of text and a photograph on each.
void write_pdf(const std::string& path, int pages) {
  const std::vector<std::string> lines = text_lines();
  std::vector<std::string> objs;  // object i + 1
  // Returns the new object's PDF number, which is its index plus one. The catalog and the page
  // tree must be added first and second, because the references to object 2 are written out
  // literally.
  auto add = [&](std::string body) {
    objs.push_back(std::move(body));
    return int(objs.size());
  };
  add("<< /Type /Catalog /Pages 2 0 R >>");
  add("");  // the page tree, written when the kids are known
  int font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string kids;
  const int iw = 900, ih = 640;
  for (int p = 0; p < pages; ++p) {
    std::string img = deflate(photograph(p, iw, ih));
    int im = add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(iw) + " /Height " +
                 std::to_string(ih) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " +
                 std::to_string(img.size()) + " >>\nstream\n" + img + "\nendstream");
    std::ostringstream c;
    c << "2 w 30 30 535 782 re S 0.5 w\n";
    for (int k = 0; k < 12; ++k) c << 40 << ' ' << 760 - k * 4 << " m " << 555 << ' ' << 760 - k * 4 << " l S\n";
    for (int k = 0; k < 20; ++k) c << 40 + k * 25 << " 40 m " << 60 + k * 25 << " 300 l S\n";
    // The 900 by 640 picture fills 300 by 213 points, about 216 pixels per inch, so both sides
    // have to scale it up for a 600 dpi page.
    c << "q 300 0 0 213 250 320 cm /Im Do Q\n";
    c << "BT /F1 18 Tf 40 730 Td (Page " << p + 1 << ") Tj ET\n";
    c << "BT /F1 9 Tf 40 700 Td 11 TL\n";
    // Each page takes the next 34 lines and wraps at the end of the text: the second page starts
    // at line index 34, or at 4 if there are only 30 lines. The quote operator moves down before
    // it shows the text, so the first line sits at 689, not 700.
    for (int k = 0; k < 34; ++k) c << "(" << lines[(size_t(p) * 34 + k) % lines.size()] << ") '\n";
    c << "ET\n";
    std::string content = c.str();
    int co = add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    int pg = add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 " +
                 std::to_string(font) + " 0 R >> /XObject << /Im " + std::to_string(im) + " 0 R >> >> /Contents " +
                 std::to_string(co) + " 0 R >>");
    kids += std::to_string(pg) + " 0 R ";
  }
  // Index 1 is object 2, the placeholder reserved above. It has to be filled before the loop
  // below, which records byte offsets from the final object lengths.
  objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> at;
  for (size_t i = 0; i < objs.size(); ++i) {
    at.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  char buf[32];
  for (size_t a : at) {
    // A cross-reference entry must be exactly 20 bytes, which the space before the newline
    // completes: 10 digits, a space, 5 digits, a space, the letter, a space and the newline.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", a);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

// The figures of one run of one side. Times and peaks are added to by reap, so a Run must start
// from zero.
struct Run {
  double wall = 0;        // seconds
  long peak_kib = 0;      // the largest resident size, summed over the processes that run at once
  double cpu = 0;         // user + system seconds of the processes
  uintmax_t bytes = 0;    // of the job or of the encoded bitmaps
};

// Starts a program found through PATH, with a negative descriptor leaving the parent's standard
// input or output in place. The caller must reap the returned process.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, 0);
    if (out_fd >= 0) dup2(out_fd, 1);
    // The child drops its inherited copies of the pipe ends. If an encoder kept the write end of
    // its own input pipe, it would never see the end of that input. This must follow the dup2
    // calls, which still need the originals.
    for (int fd = 3; fd < 256; ++fd) close(fd);
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // Reached only when the exec fails; the parent's reap then sees status 127 and stops the
    // benchmark.
    _exit(127);
  }
  return pid;
}

// Waits for one child and adds its usage to r. Peaks are summed, so processes that run one after
// another need a Run each, as the encoders have. Linux gives ru_maxrss in KiB.
void reap(pid_t pid, Run& r, const char* what) {
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(std::string(what) + " failed");
  r.peak_kib += ru.ru_maxrss;
  r.cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Run run_printdoc(const std::string& root, const std::string& pdf, const std::string& dir) {
  Run r;
  const std::string log = dir + "/printdoc.out";
  int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = spawn({PRINTDOC, "--root", root, "--printer", "TESSARO T7415 ZJS", "--paper", "A4", pdf}, -1, out);
  reap(pid, r, "printdoc");
  // The clock stops before the log is read, so finding the job file is not charged to printdoc.
  r.wall = since(t0);
  close(out);
  std::ifstream in(log);
  std::string l, job;
  // The last line with the marker wins; 7 is the marker's length, so what follows it is the path.
  while (std::getline(in, l))
    if (size_t at = l.find(" done: "); at != std::string::npos) job = l.substr(at + 7);
  if (job.empty() || !fs::exists(job)) die("printdoc named no job file");
  r.bytes = fs::file_size(job);
  fs::remove(job);
  return r;
}

// Reads one PBM header token from the stream, skipping white space and comments.
bool token(FILE* in, std::string& t) {
  // The single white space character that ends a token is consumed with it. After the height of a
  // P4 header that leaves the stream at the first byte of the bitmap. False means the stream ended
  // before a token began.
  t.clear();
  int ch;
  while ((ch = std::fgetc(in)) != EOF) {
    if (ch == '#') {
      while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
      }
      continue;
    }
    if (std::isspace(ch)) {
      if (!t.empty()) return true;
      continue;
    }
    t += char(ch);
  }
  return !t.empty();
}

// The rasteriser writes every page to one stream; JBIG-KIT's encoder takes one page per run, so each
// page is handed, as it arrives, to an encoder of its own.
Run run_pipeline(const std::string& pdf, const std::string& dir) {
  Run r;
  int p[2];
  if (pipe(p) != 0) die("pipe");
  const std::string jbg = dir + "/pipeline.jbg";
  // The encoders inherit this one descriptor in turn and share its file offset, so each page's
  // output follows the last instead of overwriting it.
  int out = open(jbg.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  pid_t gs = spawn({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pbmraw", "-r600", "-sOutputFile=-", pdf},
                   -1, p[1]);
  // The parent must give up its write end, or the reads below would never reach end of file once
  // the rasteriser exits.
  close(p[1]);
  FILE* in = fdopen(p[0], "rb");
  std::string magic, ws, hs;
  std::vector<char> buf(1 << 16);
  long enc_peak = 0;
  while (token(in, magic)) {
    if (magic != "P4" || !token(in, ws) || !token(in, hs)) die("the rasteriser wrote no PBM page");
    // PBM rows are padded to whole bytes: a width of 4958 pixels takes 620 bytes, as 4965 / 8
    // rounds down to 620.
    size_t left = size_t((std::stol(ws) + 7) / 8) * size_t(std::stol(hs));
    int q[2];
    if (pipe(q) != 0) die("pipe");
    pid_t enc = spawn({"pbmtojbg"}, q[0], out);
    // With the parent's read end gone, writing to an encoder that has exited fails instead of
    // blocking on a full pipe. The failed write ends the copying, and reap then checks how the
    // encoder ended.
    close(q[0]);
    std::string head = "P4\n" + ws + " " + hs + "\n";
    bool ok = write(q[1], head.data(), head.size()) == ssize_t(head.size());
    while (ok && left > 0) {
      size_t n = std::fread(buf.data(), 1, std::min(left, buf.size()), in);
      if (n == 0) die("the rasteriser's page ended early");
      ok = write(q[1], buf.data(), n) == ssize_t(n);
      left -= n;
    }
    // Closing gives the encoder its end of input and has to come before the wait, which could
    // otherwise last for ever.
    close(q[1]);
    Run e;
    reap(enc, e, "the encoder");
    // Only one encoder runs at a time, so the largest counts once and is added to the rasteriser's
    // peak after the loop. Processor time is summed over all of them.
    enc_peak = std::max(enc_peak, e.peak_kib);
    r.cpu += e.cpu;
  }
  std::fclose(in);
  close(out);
  reap(gs, r, "the rasteriser");
  r.peak_kib += enc_peak;
  r.wall = since(t0);
  r.bytes = fs::file_size(jbg);
  return r;
}

// Works on its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values: index 2 of 4. The list must not be empty, which the minimum of one round ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // An argument that is no number reads as 0 and becomes one round.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Without this, an encoder that died early would kill the benchmark at the next write; now the
  // write returns an error.
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/print-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl, root = dir + "/root";
  // The paths stand in single quotes for the shell, so none of them may contain one.
  std::string stage = "'" WINSTAGE "' --root '" + root + "' --description '" STAGE_DESCRIPTION "' --manifest '" MANIFEST
                      "' >/dev/null";
  if (std::system(stage.c_str()) != 0) die("staging failed");
  const std::string drivers = root + "/c/Windows/System32/spool/drivers/x64/3/";
  fs::copy_file(LANGUAGE_DLL, drivers + "T7415enus.dll");
  fs::copy_file(BITMAP_DLL, drivers + "T7415ResBmp.dll");

  std::printf("%5s  %-9s %9s %9s %9s %10s %10s\n", "pages", "side", "wall s", "cpu s", "peak MiB", "s/page",
              "job bytes");
  double per_page[3] = {};
  int sizes[3] = {1, 10, 50};
  bool met = true;
  for (int si = 0; si < 3; ++si) {
    int pages = sizes[si];
    const std::string pdf = dir + "/doc" + std::to_string(pages) + ".pdf";
    write_pdf(pdf, pages);
    std::vector<double> w[2], c[2], m[2];
    uintmax_t bytes[2] = {};
    for (int k = 0; k < rounds; ++k) {
      for (int side = 0; side < 2; ++side) {
        // Even sums run printdoc and odd ones the pipeline: round 0 starts with printdoc, round 1
        // with the pipeline. Neither side always gets the first place. The index s on the next
        // line must follow the same rule.
        Run r = ((k + side) % 2 == 0) ? run_printdoc(root, pdf, dir) : run_pipeline(pdf, dir);
        int s = ((k + side) % 2 == 0) ? 0 : 1;
        w[s].push_back(r.wall);
        c[s].push_back(r.cpu);
        m[s].push_back(r.peak_kib / 1024.0);
        bytes[s] = r.bytes;
      }
    }
    const char* names[2] = {"printdoc", "yardstick"};
    for (int s = 0; s < 2; ++s)
      std::printf("%5d  %-9s %9.2f %9.2f %9.1f %10.3f %10ju\n", pages, names[s], median(w[s]), median(c[s]),
                  median(m[s]), median(w[s]) / pages, bytes[s]);
    double wr = median(w[0]) / median(w[1]), mr = median(m[0]) / median(m[1]);
    std::printf("%5d  ratio     %9.2f %9.2f %9.2f   (targets: wall <= 1.5, peak <= 2.5)\n", pages, wr,
                median(c[0]) / median(c[1]), mr);
    // Only the 10-page size decides the verdict; the ratios for 1 and 50 pages are just printed.
    if (pages == 10) met = wr <= 1.5 && mr <= 2.5;
    per_page[si] = median(w[0]) / pages;
  }
  // The last figure shows how cost grows with length: 0.30 s a page at 50 against 0.25 s at 10
  // gives 1.20, and 1.00 means no growth.
  std::printf("printdoc per page: %.3f s (1), %.3f s (10), %.3f s (50); 50 against 10: %.2f\n", per_page[0],
              per_page[1], per_page[2], per_page[2] / per_page[1]);
  // The verdict is text only: missed targets leave the exit status at 0.
  std::printf("targets at 10 pages %s\n", met ? "met" : "not met");
  fs::remove_all(dir);
  return 0;
}
