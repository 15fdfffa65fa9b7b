// The pages the loopback listener answers the browser with.

#include "app/oauth.h"

namespace quorval::app::oauth {
namespace {

constexpr std::string_view kResultPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>%%TITLE%% — Quorval</title>
<style>
  :root {
    color-scheme: dark;
    --bg: #0a0a0a;
    --fg: #f4f5f3;
    --fg-muted: rgba(244, 245, 243, 0.58);
    --fg-faint: rgba(244, 245, 243, 0.34);
    --accent: #9bb89a;
    --hairline: rgba(255, 255, 255, 0.08);
  }
  html, body { margin: 0; height: 100%; }
  body {
    background: var(--bg);
    color: var(--fg);
    font-family: -apple-system, BlinkMacSystemFont, "SF Pro Text", Inter, system-ui, sans-serif;
    -webkit-font-smoothing: antialiased;
    -moz-osx-font-smoothing: grayscale;
    display: flex;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
  }
  .card {
    width: 320px;
    box-sizing: border-box;
    padding: 36px 32px 28px;
    text-align: center;
    background: linear-gradient(180deg, rgba(22, 27, 24, 0.42), rgba(14, 18, 16, 0.34));
    border: 1px solid var(--hairline);
    border-radius: 18px;
    backdrop-filter: blur(40px) saturate(170%);
    -webkit-backdrop-filter: blur(40px) saturate(170%);
  }
  .check { display: block; margin: 0 auto 18px; }
  h1 { font-size: 16px; font-weight: 600; letter-spacing: -0.01em; color: var(--fg); margin: 0 0 6px; }
  p { font-size: 12.5px; color: var(--fg-muted); line-height: 1.5; margin: 0; }
  .divider { height: 1px; background: var(--hairline); margin: 22px 0 16px; }
  .status {
    font-size: 11.5px;
    color: var(--fg-faint);
    display: flex;
    align-items: center;
    justify-content: center;
    gap: 7px;
  }
  .dot { width: 5px; height: 5px; border-radius: 50%; background: var(--accent); }
  .brand {
    margin-top: 20px;
    font-size: 12.5px;
    font-weight: 600;
    letter-spacing: -0.01em;
    color: var(--fg-muted);
  }
</style>
</head>
<body>
<div class="card">
  <svg class="check" width="22" height="22" viewBox="0 0 32 32" fill="none" aria-hidden="true">
    <polyline points="7 16.5 13.5 23 25 10" stroke="#9bb89a" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round"/>
  </svg>
  <h1>%%HEADING%%</h1>
  <p>%%MESSAGE%%</p>
  <div class="divider"></div>
  <div class="status"><span class="dot"></span><span>Ready — you can close this tab</span></div>
  <div class="brand">Quorval</div>
</div>
</body>
</html>
)html";

// The product logo, 200 x 200 PNG.
constexpr std::string_view kLogoPng =
    "iVBORw0KGgoAAAANSUhEUgAAAMgAAADICAYAAACtWK6eAAAAB3RJTUUH6gwPBjIlRGGTlwAAE15JREFUeNrt3W1sFmW6wPE/tLWt"
    "2GpFWqVdEllQF2qiuCX4EhV6NCNFhE/yogLJzkRjbJaXhTVZP7mJBxXY1BDJzCaiyIufwJfiZD0FNCoEVjARWBUOJtiiLYtge6DF"
    "vnA+PFMPh0DbmWdmrrnnuX9Jvz5z3ddzXb2fmbnnHtA0TdM0TdM0TdM0TdM0TdM0TdM0TdM0TdM0TdOyNUw6gDRzXHsYUASUAeVA"
    "JfCbi/5GAxXASKAUKAaGA31AJ9AOnAJagRPA9xf9tQBtwGmgyzSsC9LjTSPdICFxXLuQTMFPAKYAtcDdMYawG2gC9gCHgROmYZ2X"
    "zovqdIME5Lh2KVANPAQ8AYyTjukyjgJvAx8BB03DapcOSDW6QYbIce18YDwwA6gHqqRjCqAZaAA+AI6YhtUjHVDS6QYZgOPaBcCd"
    "wCLgael4IrAOeAM4YBpWt3QwSaQb5BLeifVtgAkslo4nRmsAB/han/D/H90gHu+cYjawFhghHY+gs8CzwFZ9zqIbBMe1xwJLyBSF"
    "9v+tBVabhnVMOhApOdsgjmvfAbxK5nKsNrAmYJlpWF9KBxK3nGsQx7V/D9hkTr41fw4AlmlY/5QOJC450yCOa1eTaYw4b96l1W4y"
    "jXJQOpCopb5BHNceDawC5kjHkkJbgKWmYZ2QDiQqqW0Qb+lHPfCydCw5YDnQkMalLalsEMe17wc+lo4jBz1gGtYn0kGEKVUN4rj2"
    "dWSWUjwpHUsO2wDUm4Z1RjqQMKSmQRzXfgj4h3Qc2q8eNg3rI+kgsqV8gziuXQysJp1rpVS3DlhiGlandCBBKd0gjmv/DjhI5iEj"
    "LZn6gGrTsP4lHUgQyhaW49rzyDwYpOwYcsRw4LD3fSlHuRnEW4K+Br12SkVrgcUqLa1XqkEc1x4J7CLzJJ+mpoPAg6ZhnZIOZCiU"
    "aRDHtW8BvpGOQwvNraZhfSsdxGCU+P3uuPY96OZIm2+87zXREt8gjmvXAZ9Jx6FF4jPv+02sRDeI49pzyGwwoKXXB973nEiJbRDH"
    "tRcAm6Xj0GKx2fu+EyeRJ+lestZLx6HFbqFpWG9KB3GxxDWIN93qmSN3zTUNa4t0EP0S1SDeCZs+59BmmIbVKB0EJKhBvEt++mqV"
    "1u9e07A+lw4iEQ2ibwJqVyB+M1G8QbzlI/+WjkNLrBskl6WIXub1Fh7ukoxBS7xdXp2IkL4Psga98FAbWDWZOhEh9hPLez5go9Tx"
    "NeXMNw1rU9wHFWkQ70nAwxLH1pQ2Ie4nE2NvEO8Z8v9B/uedpp4+4Jo4n3GXKNLVQsfV1DecTP3EJtYZRG/No4Ukti2FYmsQb1O3"
    "03EdT0u9sjg2p8uPcUANMR4rkXq6e+j4uYNTrT9x8kQbrS1tnPyhjVNtP9F+up2us5309vaRlzecohHFlJaVMrL8ekbdVE5FZTmj"
    "RpczsuJ6Sq4tIb8gzq8ukRqAp6I+SCwzSK7uldt5rouW71o4vP8w+3bto/10eG80Ky0rpebBGiZMmkDlzZUUX10kPVwJke8FHHmD"
    "eLusd0V9nKToONPBoS8Os2NbE60tbbEdt6KynGmzapl41wRKriuRTkOciqLcVT6Oebo+hmOI6unu4duvjtC4qZHmY80iMbS2tLF5"
    "beYxmqqxVdTNq+OW28fnwk+xeuCVqD480hnEe3lNS5THkNR5tpM9TXvYtv5d6VCuaNbCx5hSO4XiEcXSoUSpMqqX+ET972VVxJ8v"
    "ovNcF580fsz2zR9KhzKobevfZdv6d5k+9xHur3sgrecqq4C5UXxwZDOI907Ar6L6fAm9vb3s3bGXLa+/Ix1KYHOeeZzJ0yaTl5cn"
    "HUrYbo/inYlR3tG2I/zs2B0/epwVT/xZ6eYA2PL6O6x44s8cP3pcOpSwRVJvkcwg3quW90Wajph0/9JN46bt7Hxvp3QooZs6cyp1"
    "86ZTcJXY4xZhqwn7FdVRzSCpmD1+bG5lxfwVqWwOgJ3v7WTF/BX82NwqHUpYQq+70GcQx7XvIPPCeaXt/3Q/b65+SzqM2CxY8hST"
    "7pskHUYY7jQN68uwPiyKGeTV+HIRvgt9F3hvw/s51RwAb65+i/c2vM+FvgvSoWQr1PoLdQZxXHss8N+xpiNEPd09vPHqGxzcd0g6"
    "FDHVNRNZtGyR6jcYf2sa1rEwPijsGWSJQDJCcb7rPGue/1tONwfAwX2HWPP83zjfFdnqjTiEVoehzSCOa5cCP4ukI0vnu86z6k+r"
    "Yl07lXQVleUsfWUphUWF0qEEda1pWFmvDg1zBpktmIzAerp7aPjLa7o5LtHa0kbDX16jp7tHOpSgQqnHUGYQx7WHAR3ACMmM+HWh"
    "7wJ/X/n3nP9ZNZDqmon8YcUfGDZcfI9Bv84CJaZhZXXVIawZ5DYUaw6A9zd+oJtjEAf3HeL9jUruJz6CTF1mJawGMWVz4d/+T/fT"
    "tLVJOgwlNG1tYv+n+6XDCCLrusx63vS2hfxFOhN+/Njcykv1L0mHoZznG57nxqoK6TD8uiqb97KHMYPcKZ0BP7p/6eblxSulw1DS"
    "y4tX0v1L4FqTklV9htEgi6Qz4Efjpu309vZJh6Gk3t4+Gjdtlw7Dr6zqM6sGcVw7H3haOgNDdfzo8dQuPIzLzvd2qrZU/mmvTgPJ"
    "dgYZLz36oert7aXhhdekw0iFhhdeo7e3VzoMPwLXabYNMkN65EO1d8deus8r9/s5kbrPd7N3x17pMPwIXKfZNogSO5Z0nutS/knA"
    "pNny+jt0nlNmN6fAdRq4Qby1V1XSIx+KTxpzbs+6WCiU1yqvXn3LZgZR4s1QnWc7ldh9REXbN39I59nY3kSQrUD1mk2DPCQ94qHY"
    "07RHOoRUUyi/geo1mwZ5QnrEg+np7kn0pm5psG39u6qs+A1Ur4EaxNtvd5z0iAfz7VdHpEPICYrkeZxXt74EnUFGS492KBo3NUqH"
    "kBMUyrPvug3aIBOkRzqYjjMdYhtJ55rmY810nOmQDmMofNdt0AaZIj3SwRz6Qr9EN06K5Nt33QZtkFrpkQ5mxzb9rEecFMm377r1"
    "3SDe47V3S490IJ3nuvQz5jFrbWlT4c763V79DlmQGSTx++e3fJfaV5IkmiJ591W/QRqkTHqEgzm8X4nfw6mjSN591W+QBimXHuFg"
    "9u1KxcbyylEk777qN0iDVEqPcCA93T2hvk1WG7r20+0q3FX3Vb9BGuQ30iMcSMfPSlyPTy0F8u+rflPXIKdaf5IOIacpkP/cbpCT"
    "J/TlXUkK5D/yBkn0Oix9/0OWAvn3Vb9BGiTRO4ed/CHxX1CqKZB/X/UbpEFGSo9wIKfaEv8bONUUyL+v+g3SIIGe7Y2LvsQrS4H8"
    "+6rfIA1SLD3CgXSp84x0KimQf1/1G6RBonp1dCj0tqKyFMi/r/oNUuyJzkBeXqL7N/UUyL+v+g0ymkTPoUUjEv0LMPUUyL+v+g3S"
    "IIk+CystS/Q1hNRTIP++6jdIg5ySHuFARpZfLx1CTlMg/77qN0iDtEqPcCCjbkr8avxUUyD/vuo3SIOckB7hQCoqE/8FpZoC+fdV"
    "v0Ea5HvpEQ5k1OjEf0GppkD+fdVv6hpkZEXifwOnmgL5z+0GKbm2RDqEnKZA/iNvkERvXZFfkK/CpcZUKi0rJb8g8OsA4+KrfoM0"
    "SOLXM9c8WCMdQk5SJO++6jdIg5yWHuFgJkxK/NbBqaRI3n3Vb5AGSfz2eZU3J3rjldRSJO++6td3g5iGdQHYLT3KgRRfXaTC9fhU"
    "qagsp/jqxG+6udur3yELuvQy8TsVT5uV+P21U0WRfPuu26ANkvgX0028S4nfw6mhSL59123QBkn8Jqwl15VQNVaJt1Qrr2psFSXX"
    "Jf7+BwSo26ANkuj1WP3q5tVJh5ATFMqz77oN1CCmYZ0HjkqPdjC33D5eOoScoEiej3p160s2z0e+LT3iweQX5DNr4WPSYaTarIWP"
    "qXD3HALWazYN8pH0iIdiSm3iX6eoNIXyG6hes2mQg9IjHoriEcVMn/uIdBipNH3uIxQn/xn0foHqNXCDmIbVDijxnuX76x6QDiGV"
    "FMprs1evvmW7R0uD9MiHovjqIuY887h0GKky55nHVbhz3i9wnWbbIB9Ij3yoJk+bTEFhgXQYqVBQWMDkaZOlw/AjcJ1m2yBHpEc+"
    "VHl5edS/+Jx0GKlQ/+Jz5OXlSYfhR+A6zapBTMPqAdZJj36oxowbw9SZU6XDUNrUmVMZM26MdBh+rPPqNJAw9ol8QzoDftTNm67C"
    "9piJlJc3nLp506XD8Cur+gyjUg5IZ8CPgqsKWL5mhXQYSlq+ZgUFVyl3HpdVfWbdIKZhdQNrpLPgx41VFSxY8pR0GEpZsOQpbqxK"
    "9MvFLmeNV5+BhfVbw5HOhF+T7ptE7WwlnmEQVzu7lkn3TZIOI4is6zKsBvkaOCubC/8enT+D6pqJ0mEkWnXNRB6dP0M6jCDOkqnL"
    "rITSIN5jjM9KZ8SvYcOHsWjZIv3cyBVUja1i0bJFDBs+TDqUIJ71+3jt5YR5OWerYDICyy/Ip/6vz+ln2C9RUVlO/V+fU2Wl7uWE"
    "Uo+hNYi31mWtWDqyUFhUyNJXluqZxFM1toqlryylsKhQOpSg1gZde3WpsG8IrBZIRigKiwpZ/NIfc/6cpLpmIotf+qPKzQEh1mHo"
    "Py4d1/4vQNnLQxf6LvD+xg9o2pr4jVtCVzu7lkfnz1D1nKNfk2lY/xHWh0VxS3lZjMkI3bDhw5j55KM5d59kwZKnmPnko6o3B4Rc"
    "f5Fkw3Ht/cCdsaQjQj82t/Ly4pUqvNo4sLy84Sxfs0LFm4CXc8A0rFBv2ES1KMmKIRmRu7GqgpUbV6Z2gePUmVNZuXFlWpoDIqi7"
    "yOZTx7U/B+6ONB0xOn70OA0vvEb3+axWLiRCQWEB9S8+p9qq3MHsNg3rnrA/NMqL3BbwVYSfH6sx48aw8u3/ZO+OvWx5/R3pcAKb"
    "88zjTJ42WbXnOYYikl8tkZ6ROa69GZgT5TEkdJ7r4pPGj9m++UPpUIZs+txHuL/uAZUek/Vji2lYc6P44KgbZDQJfyNVNjrPdrKn"
    "aQ/b1r8rHcoVzVr4GFNqp6i0+0gQlaZhRbLbZ+TX9BzX/hPwctTHkdTT3cO3Xx2hcVMjzcfkN3qpGltF3bw6brl9vMpLRYZquWlY"
    "r0T14XE0SCEKvHQnLB1nOjj0xWF2bGuitSW+t9VVVJYzbVYtE++aoMpG0mEpCrKl6FDFclfIce37gY/jOFaSdJ7rouW7Fg7vP8y+"
    "XftoPx3K8iAg88LMmgdrmDBpApU3V6b13GIwD5iG9UmUB4jttqnj2m8BT8Z1vCTq6e6h4+cOTrX+xMkTbbS2tHHyhzZOtf1E++l2"
    "us520tvbR17ecIpGFFNaVsrI8usZdVM5FZXljBpdzsiK6ym5tiQXfjoNZoNpWJEvd4gzy/XkeIPkF+RTdkMZZTeUMW7ib6XDUV19"
    "HAeJbXsP07DOAA/HdTwt1R726ilyse5/YxrWRyi0j5aWSOu8OoqFxAZRS4D0rv7TotRHpn5iE3uDmIbVCVTHfVwtFaq9+omNyBaD"
    "pmH9C5gvcWxNWfO9uomV2B6cpmFtQtFn2LXYrfXqJXbSm9QuRpE3VWliDpKpExHiz1c6rj0S+Ld0HFpi3WAa1impg0vPIHiDv1U6"
    "Di2RbpVsDkhAgwCYhvUtcK90HFqi3OvVhahENAiAaVifA0puAquFboZXD+IS0yAApmE1ApE8GaYpY65XB4mQqAYBMA1rC7BQOg5N"
    "xELv+08M8atYV+K49gJgvXQcWmwWmob1pnQQl0psgwA4rj0H2Cwdhxa5uUmbOfolukEAHNeuQ6H3sWu+zUjSOcelEt8gAI5r3wN8"
    "Jh2HFrp7k3K16kqUaBAAx7VvAb6RjkMLza1JuM8xmMRdxboSL5k3oNduqe4gmeUjiW8OUKhB4NdlKZPQq4BVtRaYJL18xA9lfmJd"
    "ynHtecBG6Ti0IZsvtWQ9G8o2CIDj2r8jM2UrNRPmmD4yTwLG/rBTGJQuLC/p16A3gkiqdcA1qjYHKD6DXMxx7YeAf0jHof3q4Th3"
    "H4mK0jPIxbwvowzYIB1LjtsAlKWhOSBFM8jFcnUv4ASIfK/cuKVmBrmY9yUVAculY8kRy8nssp6q5oCUziAX817is4oUvukqAbYA"
    "S6N6eU0SpL5B+jmuXQ3YpOjFooJ2A5ZpWKlf1ZAzDdLPce3fk2kU5d/jLuAAmcb4p3Qgccm5BunnuPYdwKtArXQsCmgClpmG9aV0"
    "IHHL2Qbp57j2WDIbIj8rHUsCrQVWm4Z1TDoQKTnfIP0c1y4FZpMpihHS8Qg6S+afxVbTsMJ7Z5yidINcwnHtYcBtgInglpcC1gAO"
    "8LVpWBekg0kK3SADcFy7gMzJ/CLgael4IrAOeAM4YBpWt3QwSaQbZIgc184HxpPZ3K4eqJKOKYBmoIHMM/5HTMPqkQ4o6XSDBOSd"
    "s1QDDwFPAOOkY7qMo8DbwEfAQX1O4Z9ukJA4rl0IjAYmAFPIXD6O86bkbjKXY/cAh4ETpmGdl86L6nSDRMg74S8is8q4HKgEfnPR"
    "32igAhgJlALFZNbH9QGdQDtwCmgFTgDfX/TXArQBp4EufWKtaZqmaZqmaZqmaZqmaZqmaZqmaZqmaZqmaaL+F//XJCte4gjIAAAA"
    "AElFTkSuQmCC";

constexpr std::string_view kCancelledHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Cancelled — Quorval</title>
<style>
  :root { color-scheme: dark; --hairline: rgba(255, 255, 255, 0.08); }
  html, body { margin: 0; height: 100%; }
  body {
    background: #0a0a0a;
    color: rgba(244, 245, 243, 0.58);
    font-family: -apple-system, BlinkMacSystemFont, "SF Pro Text", Inter, system-ui, sans-serif;
    -webkit-font-smoothing: antialiased;
    -moz-osx-font-smoothing: grayscale;
    display: flex;
    align-items: center;
    justify-content: center;
    min-height: 100vh;
  }
  .card {
    width: 280px;
    box-sizing: border-box;
    padding: 28px 28px 24px;
    text-align: center;
    background: linear-gradient(180deg, rgba(22, 27, 24, 0.42), rgba(14, 18, 16, 0.34));
    border: 1px solid var(--hairline);
    border-radius: 18px;
    backdrop-filter: blur(40px) saturate(170%);
    -webkit-backdrop-filter: blur(40px) saturate(170%);
  }
  p { font-size: 12.5px; line-height: 1.5; margin: 0 0 14px; }
  .brand {
    display: flex;
    align-items: center;
    justify-content: center;
    gap: 7px;
    font-size: 12.5px;
    font-weight: 600;
    letter-spacing: -0.01em;
  }
  .brand img { width: 16px; height: 16px; }
</style>
</head>
<body>
<div class="card">
  <p>Sign-in was cancelled.<br>You can close this tab.</p>
  <div class="brand"><img alt="Quorval" src="data:image/png;base64,)html";

constexpr std::string_view kCancelledTail = R"html("><span>Quorval</span></div>
</div>
</body>
</html>
)html";

}  // namespace

std::string_view result_page_template() {
  return kResultPage;
}

std::string_view cancelled_page() {
  static const std::string page =
      std::string(kCancelledHead) + std::string(kLogoPng) + std::string(kCancelledTail);
  return page;
}

}  // namespace quorval::app::oauth
