// The tester's production probe: the synchronisation protocol's connection
// test.

#include "proto-client.h"
#include "pw-utils.h"

namespace PW {

int SyncTester::ConnectionTestProbe(const std::string& ip, int port, int* abort,
                                    qarnstring& servID) {
  int version = 0;
  qarnstring serial;
  return TMAPITestConnection(ip, port, &version, serial, servID, abort);
}

}  // namespace PW
