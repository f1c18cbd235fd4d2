/*
 * Parses CSV text in a single forward pass and stops at the first error. The Reader holds a cursor
 * with the current line and the offset where that line starts; each consumed line break must
 * update all three, or the positions in error messages drift. readAll skips blank lines between
 * records and checks field counts, while readRecord handles quoting.
 */
#include "hardware/csv.h"

#include <fmt/core.h>

namespace korvanta::hardware {

namespace {

constexpr std::string_view kErrQuote = "extraneous or missing \" in quoted-field";
constexpr std::string_view kErrBareQuote = "bare \" in non-quoted-field";

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  core::Result<std::vector<CSVRecord>> readAll() {
    std::vector<CSVRecord> out;
    size_t want = 0;
    while (pos_ < text_.size()) {
      if (atLineEnd()) {  // blank line
        skipLineEnd();
        continue;
      }
      // Saved beforehand because readRecord moves line_ past the record.
      int startLine = line_;
      auto rec = readRecord();
      if (!rec) return core::fail(rec.error());
      if (out.empty()) {
        want = rec->size();
      } else if (rec->size() != want) {
        return core::fail(core::errorf("record on line {}: wrong number of fields", startLine));
      }
      out.push_back(std::move(*rec));
    }
    return out;
  }

 private:
  // Needs pos_ to be inside the text. A lone carriage return is ordinary data, not a line end.
  bool atLineEnd() const {
    return text_[pos_] == '\n' ||
           (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n');
  }
  void skipLineEnd() {
    if (text_[pos_] == '\r') ++pos_;
    ++pos_;
    ++line_;
    lineStart_ = pos_;
  }
  core::Error parseError(std::string_view what) const {
    // Columns count bytes, not characters, starting at 1.
    size_t column = pos_ - lineStart_ + 1;
    // True when a quoted field has carried the record over a line break, so both lines are
    // reported.
    if (recordLine_ != line_) {
      return core::errorf("record on line {}; parse error on line {}, column {}: {}", recordLine_,
                          line_, column, what);
    }
    return core::errorf("parse error on line {}, column {}: {}", line_, column, what);
  }

  // Reads fields up to and including the end of the record's last line.
  core::Result<CSVRecord> readRecord() {
    CSVRecord rec;
    recordLine_ = line_;
    while (true) {
      std::string field;
      if (pos_ < text_.size() && text_[pos_] == '"') {
        ++pos_;
        while (true) {
          if (pos_ >= text_.size()) return core::fail(parseError(kErrQuote));
          char c = text_[pos_];
          if (c == '"') {
            // A doubled quote stands for one literal quote: "a ""b""" reads as a "b".
            if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
              field += '"';
              pos_ += 2;
              continue;
            }
            ++pos_;
            break;
          }
          // Inside quotes, CRLF is stored as a single newline.
          if (c == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') {
            field += '\n';
            pos_ += 2;
            ++line_;
            lineStart_ = pos_;
            continue;
          }
          field += c;
          ++pos_;
          if (c == '\n') {
            ++line_;
            lineStart_ = pos_;
          }
        }
        // After the closing quote, only a comma, a line end or the end of the text may follow.
        if (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
          return core::fail(parseError(kErrQuote));
        }
      } else {
        while (pos_ < text_.size() && text_[pos_] != ',' && !atLineEnd()) {
          if (text_[pos_] == '"') return core::fail(parseError(kErrBareQuote));
          field += text_[pos_++];
        }
      }
      rec.push_back(std::move(field));
      if (pos_ >= text_.size()) return rec;
      if (text_[pos_] == ',') {
        // Looping again even at the end of the text makes "a," yield two fields, the second empty.
        ++pos_;
        continue;
      }
      skipLineEnd();
      return rec;
    }
  }

  // A view, so the caller's text must outlive the Reader.
  std::string_view text_;
  size_t pos_ = 0;
  size_t lineStart_ = 0;
  int line_ = 1;
  int recordLine_ = 1;
};

}  // namespace

core::Result<std::vector<CSVRecord>> parseCSV(std::string_view text) {
  return Reader(text).readAll();
}

}  // namespace korvanta::hardware
