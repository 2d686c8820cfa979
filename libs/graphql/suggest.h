// "Did you mean" suggestions for error messages: names close to a misspelt one by
// case-insensitive edit distance (with transpositions), closest first. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace graphql {

std::vector<std::string> SuggestionList(std::string_view input,
                                        const std::vector<std::string>& options);
// " Did you mean "a", "b", or "c"?" (at most five), or "" when there is none.
std::string DidYouMean(const std::vector<std::string>& suggestions,
                       std::string_view subMessage = {});

}  // namespace graphql
