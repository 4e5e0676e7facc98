/*
 * Checks that log text is stripped of identifying details before it goes into a diagnostic report,
 * first line by line and then through the whole report, and that the app log holds on to its
 * latest lines. Redaction works from two lists, secrets to hide wherever they occur and our own
 * hosts that stay readable, together with patterns for secrets nobody listed.
 */
#include <gtest/gtest.h>

#include "core/applog.h"
#include "core/diag_report.h"

namespace zv::app {
namespace {

// Lines as the app and the core write them, with what must not survive.
TEST(DiagReport, NothingIdentifyingSurvivesAndOurOwnHostsStay) {
  // The session value abc123def and the Bearer token below are not listed here, so those cases
  // pass only if the text around them gives them away.
  const Redaction r{{"d41d8cd98f00b204e9800998ecf8427e", "c0ffee-cookie-value"},
                    {"api.zorvik.test", "relay-1.example.net"}};
  struct Case {
    QString line;
    QString want;
  } cases[] = {
      {"change email: zhangsan.lisi.wangwu.department@subsidiary-company-name.com.cn is taken",
       "change email: <email> is taken"},
      {R"(vpn start: {"servers":["relay-1.example.net:8443"],"token":"d41d8cd98f00b204e9800998ecf8427e"})",
       R"(vpn start: {"servers":["relay-1.example.net:8443"],"token":"<token>"})"},
      {"GET /user/info Cookie: zv_session=c0ffee-cookie-value; lang=zh", "GET /user/info Cookie: <cookie>"},
      {"set session zv_session=abc123def; Path=/", "set session zv_session=<cookie>; Path=/"},
      {"Authorization: Bearer eyJhbGciOi", "Authorization: <token>"},
      {"url: https://shop.example.com/cart?item=42", "url: <url>"},
      {"url: https://api.zorvik.test/v1/notice?uid=7&token=x", "url: https://api.zorvik.test/v1/notice?<query>"},
      {R"(time="2026-12-18T10:40:04Z" level=error msg="dns query failed: no answer for www.visited-site.org")",
       R"(time="2026-12-18T10:40:04Z" level=error msg="dns query failed: no answer for <name>")"},
      {R"(time="2026-12-18T10:39:40Z" level=info msg="NewKelvraSession DialContext relay-1.example.net:8443: connection refused")",
       R"(time="2026-12-18T10:39:40Z" level=info msg="NewKelvraSession DialContext relay-1.example.net:8443: connection refused")"},
      {R"(time="2026-12-18T10:39:40Z" level=info msg="update dns 127.0.0.53 from remote")",
       R"(time="2026-12-18T10:39:40Z" level=info msg="update dns 127.0.0.53 from remote")"},
      {"route file /usr/lib/zorvikvpn/cn_cidr.bin missing", "route file /usr/lib/zorvikvpn/cn_cidr.bin missing"},
      {"vpn start failed: No available server", "vpn start failed: No available server"},
      {"token in the middle:xd41d8cd98f00b204e9800998ecf8427ex", "token in the middle:x<token>x"},
  };
  // An own host keeps its address and path and loses the query, while a foreign URL goes whole.
  // File names such as cn_cidr.bin must not be taken for host names, and a listed secret is found
  // even inside a longer word.
  for (const auto& c : cases) EXPECT_EQ(redact(c.line, r), c.want) << c.line.toStdString();
}

TEST(DiagReport, TheFileCarriesBothLogsRedacted) {
  // No own hosts are given, so the dialled name is hidden too, though its port stays.
  const Redaction r{{"s3cret-token"}, {}};
  const QString text = diagnosticReport({"login as a@b.cn", "token s3cret-token"},
                                        "level=info msg=\"dial www.example.org:443\"\n", r);
  EXPECT_TRUE(text.contains("## app\nlogin as <email>\ntoken <token>\n")) << text.toStdString();
  EXPECT_TRUE(text.contains("## core\nlevel=info msg=\"dial <name>:443\"\n")) << text.toStdString();
  EXPECT_FALSE(text.contains("s3cret")) << text.toStdString();
  EXPECT_TRUE(diagnosticReport({}, "", r).contains("## core\n(无)\n"));
}

TEST(DiagReport, TheAppKeepsItsLastLines) {
  for (int i = 0; i < 400; ++i) log(QString("line %1").arg(i));
  const QStringList lines = recentAppLines();
  ASSERT_EQ(lines.size(), 300);
  EXPECT_EQ(lines.front(), "line 100");
  EXPECT_EQ(lines.back(), "line 399");
}

}  // namespace
}  // namespace zv::app
