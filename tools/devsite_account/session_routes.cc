// Account calls: the visitor's session and anti-forgery token, sign-in by
// code or password, registration, sign-out and password reset.
#include "base/crypto.h"
#include "base/strings.h"
#include "devsite_account/account_internal.h"

namespace devsite {
namespace {

// Hands out a visitor id and a per-visitor anti-forgery token. A request without a visitor gets a
// new vis- id from NewId, which is recorded in visitors and set as a cookie.
void Session(Call& c) {
  std::string visitor = c.visitor;
  if (visitor.empty()) {
    visitor = "vis-" + std::to_string(c.s.NewId());
    c.s.visitors.insert(visitor);
    c.res.set_header("Set-Cookie", SetCookieHeader(kVisitorCookie, visitor, kVisitorMaxAge));
  }
  std::string& token = c.s.tokens[visitor];
  // The token is made once per visitor and stored through the reference, so later calls return the
  // same value. It is the first 32 hex characters of a SHA-256 over a fresh NewId value.
  if (token.empty()) {
    uint64_t n = static_cast<uint64_t>(c.s.NewId());
    token = "csrf-" + base::HexEncode(base::Sha256("token " + std::to_string(n))).substr(0, 32);
  }
  Reply(c.res, 200, Json{{"csrfToken", token}, {"user", c.user ? UserJson(*c.user) : Json()}});
}

void RequestCode(Call& c) {
  std::string phone = base::StringOr(c.body, "phone");
  std::string email = base::StringOr(c.body, "email");
  if (phone.empty() && email.empty()) return Detail(c.res, 400, "phone or email is required");
  // Only the latest request is kept, overwriting the previous one. No code is generated, since
  // sign-in compares against the configured opts.verificationCode.
  c.s.lastCode = Json{{"phone", phone},
                      {"email", email},
                      {"channel", base::StringOr(c.body, "channel")},
                      {"locale", base::StringOr(c.body, "locale")}};
  bool zh = base::StringOr(c.body, "locale") == "zh";
  Reply(c.res, 200, Json{{"message", zh ? "验证码已发送" : "Verification code sent"}});
}

void CodeLogin(Call& c) {
  std::string phone = base::StringOr(c.body, "phone");
  std::string email = base::StringOr(c.body, "email");
  if (phone.empty() && email.empty()) return Detail(c.res, 400, "phone or email is required");
  // Every phone or email is checked against the same configured code.
  if (base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
    return Detail(c.res, 400, "The verification code is wrong or has expired.");
  }
  User* u = FindUser(c.s, email, phone);
  // An unknown phone or email becomes a new account only when terms_accepted is the boolean true.
  // That account has an empty password, which Login refuses.
  if (!u) {
    auto terms = c.body.find("terms_accepted");
    if (terms == c.body.end() || !terms->is_boolean() || !terms->get<bool>()) {
      return Detail(c.res, 400, "Please accept the terms to create an account.");
    }
    u = &CreateUser(c.s, email, phone, "");
  }
  StartSession(c, *u);
  Reply(c.res, 200, Json{{"user", UserJson(*u)}});
}

void Login(Call& c) {
  std::string login = base::StringOr(c.body, "email");
  if (login.empty()) login = base::StringOr(c.body, "login");
  std::string phone = base::StringOr(c.body, "phone");
  // The identifier comes from email, else from login. With no phone field, the same identifier is
  // also tried as a phone, so one field can match either.
  User* u = FindUser(c.s, login, phone.empty() ? login : phone);
  if (!u || u->password.empty() || u->password != base::StringOr(c.body, "password")) {
    return Detail(c.res, 401, "Incorrect account or password.");
  }
  StartSession(c, *u);
  Reply(c.res, 200, Json{{"user", UserJson(*u)}});
}

void Register(Call& c, bool byPhone) {
  std::string email = byPhone ? "" : std::string(base::Trim(base::StringOr(c.body, "email")));
  std::string phone = byPhone ? std::string(base::Trim(base::StringOr(c.body, "phone"))) : "";
  std::string password = base::StringOr(c.body, "password");
  // Email registration only checks for an @, while phone registration also needs the configured
  // code. Password length is counted in bytes, and an existing email or phone gives 409.
  if (byPhone ? phone.empty() : email.find('@') == std::string::npos) {
    return Detail(c.res, 400, byPhone ? "phone is required" : "a valid email is required");
  }
  if (byPhone && base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
    return Detail(c.res, 400, "The verification code is wrong or has expired.");
  }
  if (password.size() < 8) return Detail(c.res, 400, "The password needs at least 8 characters.");
  if (FindUser(c.s, email, phone)) return Detail(c.res, 409, "This account already exists.");
  User& u = CreateUser(c.s, email, phone, std::string(base::Trim(base::StringOr(c.body, "name"))));
  u.password = password;
  StartSession(c, u);
  Reply(c.res, 201, Json{{"user", UserJson(u)}});
}

void Logout(Call& c) {
  // Erases the session named by the cookie and expires the cookie. With no session, this still
  // answers ok.
  c.s.sessions.erase(CookieValue(c.req, kSessionCookie));
  c.res.set_header("Set-Cookie", SetCookieHeader(kSessionCookie, "", 0));
  Reply(c.res, 200, Json{{"ok", true}});
}

void PasswordReset(Call& c, const std::string& step) {
  // Only phone/confirm changes anything. An unknown phone and a wrong code get the same message,
  // and the code is checked before the password length. The other steps send a neutral message.
  if (step == "phone/confirm") {
    User* u = FindUser(c.s, "", base::StringOr(c.body, "phone"));
    std::string password = base::StringOr(c.body, "password");
    if (!u || base::StringOr(c.body, "verification_code") != c.s.opts.verificationCode) {
      return Detail(c.res, 400, "The verification code is wrong or has expired.");
    }
    if (password.size() < 8) return Detail(c.res, 400, "The password needs at least 8 characters.");
    u->password = password;
    return Reply(c.res, 200, Json{{"ok", true}});
  }
  Reply(c.res, 200, Json{{"message", "If the account exists, instructions were sent."}});
}

}  // namespace

void AddSessionRoutes(Router& route) {
  route.Add("GET", "/api/session", Session);
  route.Add(
      "POST",
      R"(/api/auth/(verification-code|phone-registration/verification-code|code-login/verification-code)/request)",
      RequestCode);
  route.Add("POST", "/api/auth/code-login", CodeLogin);
  route.Add("POST", "/api/auth/login", Login);
  route.Add("POST", "/api/auth/register", [](Call& c) { Register(c, false); });
  route.Add("POST", "/api/auth/phone-register", [](Call& c) { Register(c, true); });
  route.Add("POST", "/api/auth/logout", Logout);
  route.Add("POST", R"(/api/auth/password-reset/(request|phone/request|phone/confirm))",
            [](Call& c) { PasswordReset(c, c.req.matches[1].str()); });
}

}  // namespace devsite
