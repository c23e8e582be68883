// Takes the checkout given as its one argument and moves its record through
// a cycle's writes (the hold taken, a fetch, a signature verified, a
// post-sync run recorded, a checkout, the run cleared), each through the
// worker's own code: the program that the record's kill test kills between
// every two of its system calls.
#include <cstdio>
#include <string>

#include "checkout/hold.h"

namespace {

using kavro::Status;
using kavro::checkout::CheckoutDir;
using kavro::checkout::Work;

int failed(const kavro::Error& error) {
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}

}  // namespace

// The commits and the mark that the test's expected records name.
constexpr const char* kFrom = "1111111111111111111111111111111111111111";
constexpr const char* kTo = "2222222222222222222222222222222222222222";

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: record-writer <checkout>\n");
    return 2;
  }
  auto co = CheckoutDir::open(argv[1]);
  if (!co) return failed(co.error());
  {
    auto fetch = co->begin(Work::Update);
    if (!fetch) return failed(fetch.error());
    fetch->done();
  }
  co->setVerified(std::string(kTo) + " trust-1");
  if (Status s = co->setPostSync({kTo, kFrom}); !s) return failed(s.error());
  {
    auto checkout = co->begin(Work::Checkout, kFrom, kTo, "digest-1");
    if (!checkout) return failed(checkout.error());
    checkout->done();
  }
  if (Status s = co->setPostSync({}); !s) return failed(s.error());
  return 0;
}
