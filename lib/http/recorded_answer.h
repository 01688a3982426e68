// RecordedAnswer: an Answer that keeps the answer in memory, for
// testing handlers without a connection.
#pragma once

#include <string>

#include "lib/http/answer.h"

namespace http {

class RecordedAnswer final : public Answer {
 public:
  Headers& Header() override { return header_; }
  void SetStatus(int status) override {
    if (written_) {
      ++dropped_statuses_;
      return;
    }
    written_ = true;
    status_ = status;
    sent_header_ = header_;
  }
  bool StatusFixed() const override { return written_; }
  base::Result<> Write(std::string_view data) override {
    if (ended_) return base::Fail("http: write after the answer ended");
    if (!written_) SetStatus(200);
    body_.append(data);
    return {};
  }
  base::Result<> End() override {
    if (!written_) SetStatus(200);
    ended_ = true;
    return {};
  }

  int status() const { return written_ ? status_ : 200; }
  // The header as it was when the status was fixed.
  const Headers& sent_header() const { return written_ ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  int dropped_statuses() const { return dropped_statuses_; }

 private:
  Headers header_;
  Headers sent_header_;
  int status_ = 200;
  bool written_ = false;
  bool ended_ = false;
  int dropped_statuses_ = 0;
  std::string body_;
};

}  // namespace http
