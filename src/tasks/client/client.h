// The site controller's client of the cloud task service: fetches the site's waiting tasks,
// reports the status of cloud tasks and reports locally created tasks. Each call builds one
// protocol-buffer request, has the cloud request builder sign it, sends it once and decodes
// the answer; the pull and push loops call again on their next pass. Every request carries a
// fresh correlation ID that each of its error texts quotes, so a log line can be matched with
// the service's records.
//
// Thread-safety: no mutable state; the loops may call one Client at the same time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "httpclient/client.h"
#include "types/task.h"

namespace client {

// What the client needs of the cloud request builder.
class CloudClient {
 public:
  virtual ~CloudClient() = default;
  // Sends the request; a reply body longer than maxBodyBytes fails with
  // http::client::ErrResponseTooLarge.
  virtual errors::Result<http::client::Response> Do(const http::client::Request& req,
                                                    std::size_t maxBodyBytes) = 0;
  // A signed request for the task service's base URL followed by path, the body as given.
  virtual errors::Result<http::client::Request> NewProtoRequest(const std::string& correlationID,
                                                                const std::string& method,
                                                                const std::string& path,
                                                                std::string body) = 0;
};

// The most bytes of one answer that are read (TARN_SC_TASK_SERVICE_MAX_ANSWER_BYTES).
std::size_t MaxAnswerBytes();

class Client final : public types::TaskClient {
 public:
  explicit Client(std::shared_ptr<CloudClient> client,
                  std::size_t maxAnswerBytes = MaxAnswerBytes())
      : client_(std::move(client)), maxAnswerBytes_(maxAnswerBytes) {}

  // The waiting tasks that map to a payload record, in the answer's order; a task that does
  // not map is logged and left out (so it is neither stored nor acknowledged).
  errors::Result<std::vector<types::CloudTask>> GetWaitingTasks(const types::UUID& organizationID,
                                                                const types::UUID& siteID) override;
  errors::Status UpdateTaskStatus(const types::UpdateTask& task) override;
  errors::Status PostExternalTask(const types::ExternalTask& task) override;

 private:
  std::shared_ptr<CloudClient> client_;
  std::size_t maxAnswerBytes_;
};

}  // namespace client
