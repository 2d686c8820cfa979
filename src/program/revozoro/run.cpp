#include "program/revozoro/run.h"

#include "appfeatures/appfeatures.h"
#include "config/config.h"
#include "pkg/log/log.h"
#include "program/program.h"

namespace revozoro {

void ProgramRevozoro::Run() {
  auto cfg = config::Handler::New(".");
  auto mem = program::InitLogging(cfg->GetManifest());
  auto features = appfeatures::New(config::IsDulo());
  (void)mem;
  (void)features;

  if (program.WaitForExit(nullptr)) logger::Close();
}

}  // namespace revozoro
