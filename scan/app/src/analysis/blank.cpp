/*
 * Decides whether a scanned page is blank: after a 3 mm edge is cut off, a grey-level spread above
 * 15 or one dark mark with a large enough bounding box makes it not blank. IsBlankPage maps the
 * page's pixels, describes them in an IMGInFO and hands both to blankPageDetect, which returns the
 * verdict through its flag. Failures end as "not blank", so a page that cannot be examined is
 * kept. MmToPixels, CopyRowsToMat and ShapeUsable also serve the card straightening in deskew.cpp.
 */
#include "internal.h"

#include <opencv2/imgproc.hpp>

#include <cstring>
#include <new>
#include <vector>

namespace analysis {

// Cuts the fraction off: 3 mm at 300 dpi is 35.43, so 35 pixels.
int MmToPixels(int dpi, double mm) { return static_cast<int>(dpi * mm / 25.4); }

// Bounding-box area in square pixels that a mark must exceed to count. A resolution outside the
// table gives 0, so there even a one-pixel mark makes the page not blank.
int BlankAreaLimit(int dpi) {
  switch (dpi) {
    case 75:
    case 150: return 17;
    case 200: return 30;
    case 300: return 70;
    case 600: return 275;
    case 1200: return 400;
    default: return 0;
  }
}

// Averages the standard deviations of the channels: a colour page with 10, 20 and 30 gives 20, a
// grey page its single value.
float Spread(const cv::Mat& image) {
  // A Mat output holds one deviation per channel present; a Scalar would
  // hold four and its mean would divide by four.
  cv::Mat mean, deviation;
  cv::meanStdDev(image, mean, deviation);
  return static_cast<float>(cv::mean(deviation)[0]);
}

// Call ShapeUsable first, as the row length is trusted here. When rows have no gaps, the matrix
// only points at `data`, which must then stay mapped as long as the matrix is used. A 24-bit page
// 101 pixels wide has 303 pixel bytes in a 304-byte row, so it is copied without the padding.
void CopyRowsToMat(const IMGInFO* info, const BYTE* data, cv::Mat& image) {
  const int rows = static_cast<int>(info->inputDataHeight);
  const size_t row_bytes = size_t(info->inputDataWidth) * info->inputDataChannels;
  const int type = info->inputDataChannels == 3 ? CV_8UC3 : CV_8UC1;
  if (int64_t(info->inputDataLineByte) == int64_t(row_bytes)) {
    WriteScanLog("%s\n", "pInfo->inputDataLineByte == pInfo->inputDataWidth * pInfo->inputDataChannels");
    // Rows without gaps are already the matrix: read in place, not copied
    // (the routines only read the page; a page-sized copy costs a third of the test).
    image = cv::Mat(rows, info->inputDataWidth, type, const_cast<BYTE*>(data));
    return;
  }
  image.create(rows, info->inputDataWidth, type);
  WriteScanLog("%s\n", "LineByte = inputDataWidth * inputDataChannels");
  for (int i = 0; i < rows; ++i)
    std::memcpy(image.data + i * row_bytes, data + size_t(i) * size_t(info->inputDataLineByte), row_bytes);
  WriteScanLog("%s\n",
               "memcpy(img_src.data + i*img_src_LineByte, pSrc + i*pInfo->inputDataLineByte, img_src_LineByte);");
}

// Checks shared by both routines: the rows a record describes must be
// readable as it says (row length at least the pixels, sizes consistent).
bool ShapeUsable(const IMGInFO* info) {
  // The height is unsigned; above 0x7FFFFFFF it would turn negative when CopyRowsToMat casts it to
  // int.
  if (info->inputDataWidth <= 0 || info->inputDataHeight == 0 || info->inputDataHeight > 0x7FFFFFFF) return false;
  return int64_t(info->inputDataLineByte) >= int64_t(info->inputDataWidth) * info->inputDataChannels;
}

}  // namespace analysis

using namespace analysis;

// Returns 0 with `flag` set to 1 for blank or 0 for not blank; -6 for a null argument, -5 for
// inconsistent sizes, -4 for a channel count other than 1 or 3, -1 when OpenCV or an allocation
// fails. Read `flag` only after a 0.
int blankPageDetect(const BYTE* data, IMGInFO* info, int* flag) {
  WriteScanLog("%s\n", Gbk("空白页检测启动======="));
  if (!data || !info || !flag) return -6;
  // Computed in 64 bits, so a product beyond 32 bits cannot wrap round to the stated size.
  if (int64_t(info->inputDataHeight) * info->inputDataLineByte != int64_t(info->inputDataByteSize)) {
    WriteScanLog("%s\n", Gbk("警告inputDataHeight*inputDataLineByte != inputDataByteSize ！！！请检查输入信息"));
    return -5;
  }
  if (info->inputDataChannels == 1)
    WriteScanLog("%s\n", Gbk("单通道初始化,pInfo->inputDataHeight, pInfo->inputDataWidth"));
  else if (info->inputDataChannels == 3)
    WriteScanLog("%s\n", Gbk("三通道初始化,pInfo->inputDataHeight, pInfo->inputDataWidth * 3"));
  else
    return -4;
  // Rows shorter than their pixels would be read past the input.
  if (!ShapeUsable(info)) {
    *flag = 0;
    return 0;
  }
  try {
    cv::Mat source;
    CopyRowsToMat(info, data, source);
    WriteScanLog(Gbk("输入图像宽=%d\n"), source.cols);
    WriteScanLog(Gbk("输入图像高=%d\n"), source.rows);

    // 3 mm in pixels, 35 at 300 dpi. A resolution of -1 wraps to about 169 million pixels and so
    // takes the "nothing left" path on an ordinary page.
    const int64_t margin = static_cast<int64_t>(double(uint32_t(info->intputDataDPI) * 3u) / 25.4);
    // Nothing left after the cut: not blank, so the page is kept.
    if (int64_t(source.cols) <= 2 * margin || int64_t(source.rows) <= 2 * margin) {
      *flag = 0;
      WriteScanLog(Gbk("空白页标志位信息=%d\n"), *flag);
      WriteScanLog("%s\n", "Over***********************************");
      return 0;
    }
    const int m = static_cast<int>(margin);
    // The copy gives `work` its own pixels, since `source` may still point into the caller's
    // buffer.
    cv::Mat work = source(cv::Range(m, source.rows - m), cv::Range(m, source.cols - m)).clone();
    source.release();

    WriteScanLog("%s\n", Gbk("计算像素均标准差值"));
    // Measured on the colour channels before the grey conversion. A value above 15 decides for
    // "not blank" whatever the contour count is.
    const float spread = Spread(work);
    WriteScanLog(Gbk("像素标准差值%d\n"), static_cast<int>(spread));

    cv::Mat grey;
    if (work.channels() == 3)
      cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
    else
      grey = work;
    cv::Mat marks;
    // Pixels of 220 or darker become marks (255), brighter ones background (0).
    cv::threshold(grey, marks, 220, 255, cv::THRESH_BINARY_INV);
    grey.release();
    work.release();
    cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7), cv::Point(-1, -1));
    // Closing bridges small gaps between strokes, so neighbouring specks are measured as one mark.
    cv::morphologyEx(marks, marks, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());
    std::vector<std::vector<cv::Point>> contours;
    std::vector<cv::Vec4i> hierarchy;
    // The tree mode also lists the edges of holes, so a ring counts twice; only zero or non-zero
    // matters below.
    cv::findContours(marks, contours, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_NONE, cv::Point(0, 0));
    const int64_t limit = BlankAreaLimit(info->intputDataDPI);
    int count = 0;
    for (const auto& contour : contours) {
      cv::Rect box = cv::boundingRect(contour);
      // At 300 dpi the limit is 70: a box of 8 by 8 (64) is ignored, one of 9 by 8 (72) counts.
      if (int64_t(box.width) * box.height > limit) ++count;
    }
    WriteScanLog(Gbk("函数中检测到的轮廓数量=%d\n"), count);
    WriteScanLog(Gbk("返回的检测到的轮廓数量=%d\n"), count);
    WriteScanLog("%s\n", Gbk("输出stdNumber和keyPoint"));
    *flag = spread > 15.0f ? 0 : count > 0 ? 0 : 1;
    WriteScanLog(Gbk("空白页标志位信息=%d\n"), *flag);
    WriteScanLog("%s\n", "Over***********************************");
    return 0;
  } catch (const cv::Exception&) {
  } catch (const std::bad_alloc&) {
  }
  return -1;
}

// Returns 1 only when the test ran and found the page blank; a null page, a failed mapping or an
// error code gives 0.
int IsBlankPage(APP* page) {
  if (!page) return 0;
  Debug("IsBlankPage<---------");
  Debug("IsBlankPage:: m_iBitsPerPixel=%d, m_iWidth=%d, m_iHeight=%d", page->m_nBitsPerPixel, page->m_nWidth,
        page->m_nHeight);
  // Rows are padded to 32 bits: 101 pixels of 24 bits are 2424 bits, which gives 304 bytes.
  const int64_t row = (int64_t(page->m_nBitsPerPixel) * page->m_nWidth + 31) / 32 * 4;
  if (row <= 0 || row > INT32_MAX || page->m_nHeight <= 0) return 0;
  // The whole page must lie within the buffer, or it is not examined.
  const int64_t length = row * page->m_nHeight;
  if (length > int64_t(page->m_dwSize) || length > INT32_MAX) return 0;
  LPBYTE pixels = nullptr;
  LPVOID view = page->GetDataHandle(0, static_cast<DWORD>(length), &pixels);
  if (!view) {
    Debug("NULL == hTmp");
    return 0;
  }
  IMGInFO info = {};
  info.inputDataHeight = static_cast<uint32_t>(page->m_nHeight);
  info.inputDataWidth = page->m_nWidth;
  // Any other depth leaves the row length at 0, so the size check in blankPageDetect answers -5
  // and the page is kept.
  if (page->m_nBitsPerPixel == 8) {
    info.inputDataChannels = 1;
    info.inputDataDepth = 8;
    info.Cformat = 1;
    info.inputDataLineByte = static_cast<int32_t>(row);
  } else if (page->m_nBitsPerPixel == 24) {
    info.inputDataChannels = 3;
    info.inputDataDepth = 24;
    info.Cformat = 0;
    info.inputDataLineByte = static_cast<int32_t>(row);
  }
  info.inputDataByteSize = static_cast<int32_t>(length);
  info.intputDataDPI = page->m_nResolution;
  info.Dformat = 0;
  info.outputImgHeight = page->m_nHeight;
  info.outputImgWidth = page->m_nWidth;
  Debug("IMGInFO:: inputDataByteSize=%d, intputDataDPI=%d, inputDataHeight=%d, inputDataWidth=%d, "
        "inputDataChannels=%d, \t\t\t\tInputDataLineByte=%d,inputDataDepth=%d, Cformat=%d, Dformat=%d, "
        "outputImgWidth=%d, outputImgHeight=%d",
        info.inputDataByteSize, info.intputDataDPI, int(info.inputDataHeight), info.inputDataWidth,
        info.inputDataChannels, info.inputDataLineByte, info.inputDataDepth, info.Cformat, info.Dformat,
        info.outputImgWidth, info.outputImgHeight);
  int flag = 0;
  int result = blankPageDetect(pixels, &info, &flag);
  bool blank = false;
  if (result != 0) {
    Debug("the blankPageDetect iRtn=%d", result);
  } else {
    Debug("the blankPageDetect status=%d", flag);
    blank = flag == 1;
  }
  // The detector may read the pixels in place, so the view has to last until it has returned.
  UnmapViewOfFile(view);
  Debug("IsBlankPage--------->");
  return blank ? 1 : 0;
}
