// The user accounts of a device through its user-group CGI: the root password of a device
// without one, the service account, password changes, removal, and the users of each group
// with the roles they give. Every operation but AddRoot tries the current form (POST
// "tarn-cgi/pwdgrp.cgi") and falls back to the legacy form ("tarn-cgi/admin/pwdgrp.cgi"; by
// POST for the forms that carry a password, so that no password stands in a URL). Every value
// is URL-encoded.
// Thread-safe: no state beyond the shared request layer.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "pkg/zemra/cgi/cgi.h"
#include "pkg/zemra/zemra.h"

namespace users {

struct Role {
  std::string Name;
  int Level = 0;
  const std::string& String() const { return Name; }
  bool operator==(const Role&) const = default;
};
inline const Role AdministratorRole{"Administrator", 30};
inline const Role OperatorRole{"Operator", 20};
inline const Role ViewerRole{"Viewer", 10};

struct User {
  std::string Username;
  Role role;
  bool operator==(const User&) const = default;
};

// Device group name -> its users, as the device lists them.
using GroupsToUsers = std::map<std::string, std::vector<std::string>>;

class Handler {
 public:
  explicit Handler(std::shared_ptr<const cgi::Handler> cgi_handler)
      : cgiHandler(std::move(cgi_handler)) {}

  // Sets the root password of a device that has none (sent without credentials).
  errors::Status AddRoot(std::stop_token ctx, const zemra::Device& device,
                         const std::string& password) const;
  // Adds a user with viewer, operator, administrator and PTZ rights.
  errors::Status AddAdmin(std::stop_token ctx, const zemra::Device& device,
                          const std::string& username, const std::string& password) const;
  errors::Status Update(std::stop_token ctx, const zemra::Device& device,
                        const std::string& username, const std::string& password) const;
  errors::Status Delete(std::stop_token ctx, const zemra::Device& device,
                        const std::string& username) const;
  errors::Result<GroupsToUsers> GetUsersPerGroup(std::stop_token ctx,
                                                 const zemra::Device& device) const;
  // Every user name of any group, once each.
  errors::Result<std::vector<std::string>> GetUsers(std::stop_token ctx,
                                                    const zemra::Device& device) const;
  // Exactly that name (case-sensitive).
  errors::Result<bool> DoesDeviceHaveUser(std::stop_token ctx, const std::string& username,
                                          const zemra::Device& device) const;

 private:
  // Current form first, legacy second (sent as a POST body when legacy_post); the accepted
  // reply.
  errors::Result<std::string> CurrentThenLegacy(std::stop_token ctx, const zemra::Device& device,
                                                const std::string& current_body,
                                                const std::string& legacy_query,
                                                bool legacy_post) const;

  std::shared_ptr<const cgi::Handler> cgiHandler;
};

inline Handler New(std::shared_ptr<const cgi::Handler> cgi_handler) {
  return Handler(std::move(cgi_handler));
}

// A reply that carries the device's error marker: a line beginning with "Error" followed by
// ":" or a blank ("# Error:" too), in any case.
bool IsRefusal(std::string_view reply);

// Lines of group="user1,user2".
errors::Result<GroupsToUsers> ParseGetUsers(const std::string& text);
// Users listed in "digusers", each with the highest role of its groups.
std::vector<User> ZemraUsersToDeviceUsers(const GroupsToUsers& groups);
errors::Result<Role> groupToRole(const std::string& group);

}  // namespace users

template <>
struct fmt::formatter<users::Role> : fmt::formatter<std::string_view> {
  auto format(const users::Role& r, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.Name, ctx);
  }
};
