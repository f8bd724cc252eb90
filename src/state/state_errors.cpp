/*
 * Each function builds its error once, on the first call, and from then on returns a reference to
 * that object.
 */
#include "state/state_errors.h"

namespace quorvel::state {

const Error& ErrUnauthorized() {
  static const Error err = Error::New("api key unauthorized");
  return err;
}

const Error& ErrNoCertificate() {
  static const Error err = Error::New("no certificate");
  return err;
}

const Error& ErrCertificateRefused() {
  static const Error err = Error::New("certificate refused by the service");
  return err;
}

}  // namespace quorvel::state
