// Stand-in for the appliance's "/sbin/insmod": records its arguments in
// /run/standin/insmod.args and exits with the status chosen in
// /run/standin/insmod.status (0 when there is none). It loads nothing.
#include "standin_record.h"

int main(int argc, char **argv) {
  standin::RecordArgs("insmod", argc, argv);
  return standin::ChosenStatus("insmod");
}
