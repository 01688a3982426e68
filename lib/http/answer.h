// Answer: the answer to one request, as its handler writes it: status,
// header fields and body.
//
// The status is fixed by the first SetStatus call or by the first Write
// (which implies 200); a later SetStatus is dropped, and the layer notes
// that with a warning line on standard error. Header fields set after the
// status is fixed have no effect. The body streams out as it is written,
// and the answer ends with End or when the handler returns.
#pragma once

#include "lib/base/writer.h"
#include "lib/http/headers.h"

namespace http {

class Answer : public base::Writer {
 public:
  // The header fields that go out with the status.
  virtual Headers& Header() = 0;
  virtual void SetStatus(int status) = 0;
  // True once the status is fixed.
  virtual bool StatusFixed() const = 0;
  // Ends the answer: what is held goes out with the end of the body (the
  // status is fixed first, 200 if none was), and later writes fail. The
  // server ends the answer itself once the handler has returned; a handler
  // ends it first to do more work after it, such as closing a database
  // session, without its client waiting for that work. A second call
  // returns what the first did.
  virtual base::Result<> End() = 0;
};

}  // namespace http
