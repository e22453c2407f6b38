#include "agent/llm/catalogue.h"

namespace norva::llm {

// The built-in model catalogue. Prices are listed only where they are known;
// a model whose "pricing" is null gets no cost estimate rather than a guessed one.
// "reasoning_tokens" marks a model that thinks before it answers: the output
// room its reasoning gets on top of the visible answer's budget. The figures
// follow the vendors: DeepSeek's default output limit of 32K, which counts the
// chain of thought; the 32K of Moonshot's examples for its thinking models;
// the 25,000 tokens OpenAI asks to reserve for reasoning models; 16,000 where
// the vendor names no figure (Anthropic's adaptive thinking, Qwen).
std::string_view builtin_model_catalog_json() {
  static constexpr std::string_view kDocument = R"catalogue({
  "version": 1,
  "providers": {
    "anthropic": [
      {
        "id": "claude-fable-5-1",
        "display_name": "Claude Fable 5.1",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-opus-5",
        "display_name": "Claude Opus 5",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-sonnet-5",
        "display_name": "Claude Sonnet 5",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "recommended": true,
        "pricing": {
          "currency": "USD",
          "source": "pi-ai",
          "tiers": [
            {
              "input_per_million": 2,
              "output_per_million": 10,
              "cache_read_per_million": 0.2,
              "cache_write_per_million": 2.5
            }
          ]
        }
      },
      {
        "id": "claude-fable-5",
        "display_name": "Claude Fable 5",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-opus-4-8",
        "display_name": "Claude Opus 4.8",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-opus-4-7",
        "display_name": "Claude Opus 4.7",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-opus-4-6",
        "display_name": "Claude Opus 4.6",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-sonnet-4-6",
        "display_name": "Claude Sonnet 4.6",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": null
      },
      {
        "id": "claude-opus-4-5-20251101",
        "display_name": "Claude Opus 4.5",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-haiku-4-5-20251001",
        "display_name": "Claude Haiku 4.5",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-sonnet-4-5-20250929",
        "display_name": "Claude Sonnet 4.5",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-opus-4-5",
        "display_name": "Claude Opus 4.5 (latest)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-sonnet-4-5",
        "display_name": "Claude Sonnet 4.5 (latest)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "claude-haiku-4-5",
        "display_name": "Claude Haiku 4.5 (latest)",
        "source": "pi-ai",
        "pricing": null
      }
    ],
    "openai": [
      {
        "id": "gpt-6-astra",
        "display_name": "GPT-6 Astra",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-5.6-terra",
        "display_name": "GPT-5.6 Terra",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "recommended": true,
        "pricing": {
          "currency": "USD",
          "source": "pi-ai",
          "tiers": [
            {
              "input_per_million": 2,
              "output_per_million": 12,
              "cache_read_per_million": 0.2,
              "cache_write_per_million": 2.5
            }
          ]
        }
      },
      {
        "id": "gpt-5.6-sol",
        "display_name": "GPT-5.6 Sol",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.6-luna",
        "display_name": "GPT-5.6 Luna",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.5-pro",
        "display_name": "GPT-5.5 Pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": {
          "currency": "USD",
          "source": "pi-ai",
          "tiers": [
            {
              "input_per_million": 30,
              "output_per_million": 180,
              "cache_read_per_million": 0,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "gpt-5.5",
        "display_name": "GPT-5.5",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.4-pro",
        "display_name": "GPT-5.4 Pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.4-mini",
        "display_name": "GPT-5.4 mini",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.4-nano",
        "display_name": "GPT-5.4 nano",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.4",
        "display_name": "GPT-5.4",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.3-codex-spark",
        "display_name": "GPT-5.3 Codex Spark",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.3-codex",
        "display_name": "GPT-5.3 Codex",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.3-chat-latest",
        "display_name": "GPT-5.3 Chat (latest)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-5.2-pro",
        "display_name": "GPT-5.2 Pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.2-chat-latest",
        "display_name": "GPT-5.2 Chat",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-5.2",
        "display_name": "GPT-5.2",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5.1",
        "display_name": "GPT-5.1",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5-pro",
        "display_name": "GPT-5 Pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5-mini",
        "display_name": "GPT-5 Mini",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5-nano",
        "display_name": "GPT-5 Nano",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-5-chat-latest",
        "display_name": "GPT-5 Chat Latest",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-5",
        "display_name": "GPT-5",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o4-mini",
        "display_name": "o4-mini",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o3-pro",
        "display_name": "o3-pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o3-mini",
        "display_name": "o3-mini",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o3",
        "display_name": "o3",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o1-pro",
        "display_name": "o1-pro",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "o1",
        "display_name": "o1",
        "source": "pi-ai",
        "reasoning_tokens": 25000,
        "pricing": null
      },
      {
        "id": "gpt-4o-2024-11-20",
        "display_name": "GPT-4o (2024-11-20)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4o-2024-08-06",
        "display_name": "GPT-4o (2024-08-06)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4o-2024-05-13",
        "display_name": "GPT-4o (2024-05-13)",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4o-mini",
        "display_name": "GPT-4o mini",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4o",
        "display_name": "GPT-4o",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4.1-mini",
        "display_name": "GPT-4.1 mini",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4.1-nano",
        "display_name": "GPT-4.1 nano",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4.1",
        "display_name": "GPT-4.1",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4-turbo",
        "display_name": "GPT-4 Turbo",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "gpt-4",
        "display_name": "GPT-4",
        "source": "pi-ai",
        "pricing": null
      }
    ],
    "kimi": [
      {
        "id": "kimi-k3",
        "display_name": "Kimi K3",
        "source": "pi-ai",
        "pricing": {
          "currency": "CNY",
          "source": "https://platform.moonshot.cn/docs/pricing/chat",
          "tiers": [
            {
              "input_per_million": 20,
              "output_per_million": 100,
              "cache_read_per_million": 2,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "kimi-k2.7-code-highspeed",
        "display_name": "Kimi K2.7 Code HighSpeed",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      },
      {
        "id": "kimi-k2.7-code",
        "display_name": "Kimi K2.7 Code",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      },
      {
        "id": "kimi-k2.6",
        "display_name": "Kimi K2.6",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "recommended": true,
        "pricing": {
          "currency": "USD",
          "source": "pi-ai",
          "tiers": [
            {
              "input_per_million": 0.95,
              "output_per_million": 4,
              "cache_read_per_million": 0.16,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "kimi-k2.5",
        "display_name": "Kimi K2.5",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      },
      {
        "id": "kimi-k2-0905-preview",
        "display_name": "Kimi K2 0905",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "kimi-k2-0711-preview",
        "display_name": "Kimi K2 0711",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "kimi-k2-turbo-preview",
        "display_name": "Kimi K2 Turbo",
        "source": "pi-ai",
        "pricing": null
      },
      {
        "id": "kimi-k2-thinking-turbo",
        "display_name": "Kimi K2 Thinking Turbo",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      },
      {
        "id": "kimi-k2-thinking",
        "display_name": "Kimi K2 Thinking",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      }
    ],
    "qwen": [
      {
        "id": "qwen3.7-max",
        "display_name": "Qwen 3.7 Max",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "recommended": true,
        "pricing": {
          "currency": "CNY",
          "source": "https://help.aliyun.com/zh/model-studio/models",
          "tiers": [
            {
              "max_input_tokens": 1000000,
              "input_per_million": 12,
              "output_per_million": 36,
              "cache_read_per_million": 2.4,
              "cache_write_per_million": 0
            }
          ],
          "overrides": {
            "qwen-intl": {
              "currency": "CNY",
              "source": "https://help.aliyun.com/zh/model-studio/models",
              "tiers": [
                {
                  "max_input_tokens": 1000000,
                  "input_per_million": 18.736,
                  "output_per_million": 56.207,
                  "cache_read_per_million": 3.7472,
                  "cache_write_per_million": 0
                }
              ]
            }
          }
        }
      },
      {
        "id": "qwen3.7-plus",
        "display_name": "Qwen 3.7 Plus",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": {
          "currency": "CNY",
          "source": "https://help.aliyun.com/zh/model-studio/models",
          "tiers": [
            {
              "max_input_tokens": 256000,
              "input_per_million": 2,
              "output_per_million": 8,
              "cache_read_per_million": 0.4,
              "cache_write_per_million": 0
            },
            {
              "max_input_tokens": 1000000,
              "input_per_million": 6,
              "output_per_million": 24,
              "cache_read_per_million": 1.2,
              "cache_write_per_million": 0
            }
          ],
          "overrides": {
            "qwen-intl": {
              "currency": "CNY",
              "source": "https://help.aliyun.com/zh/model-studio/models",
              "tiers": [
                {
                  "max_input_tokens": 256000,
                  "input_per_million": 2.998,
                  "output_per_million": 11.991,
                  "cache_read_per_million": 0.5996,
                  "cache_write_per_million": 0
                },
                {
                  "max_input_tokens": 1000000,
                  "input_per_million": 8.993,
                  "output_per_million": 35.972,
                  "cache_read_per_million": 1.7986,
                  "cache_write_per_million": 0
                }
              ]
            }
          }
        }
      },
      {
        "id": "qwen3.6-max-preview",
        "display_name": "Qwen 3.6 Max Preview",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": {
          "currency": "CNY",
          "source": "https://help.aliyun.com/zh/model-studio/models",
          "tiers": [
            {
              "max_input_tokens": 128000,
              "input_per_million": 9,
              "output_per_million": 54,
              "cache_read_per_million": 1.8,
              "cache_write_per_million": 0
            },
            {
              "max_input_tokens": 256000,
              "input_per_million": 15,
              "output_per_million": 90,
              "cache_read_per_million": 3,
              "cache_write_per_million": 0
            }
          ],
          "overrides": {
            "qwen-intl": {
              "currency": "CNY",
              "source": "https://help.aliyun.com/zh/model-studio/models",
              "tiers": [
                {
                  "max_input_tokens": 128000,
                  "input_per_million": 9.742,
                  "output_per_million": 58.455,
                  "cache_read_per_million": 1.9484,
                  "cache_write_per_million": 0
                },
                {
                  "max_input_tokens": 256000,
                  "input_per_million": 14.988,
                  "output_per_million": 89.93,
                  "cache_read_per_million": 2.9976,
                  "cache_write_per_million": 0
                }
              ]
            }
          }
        }
      },
      {
        "id": "qwen3.6-plus",
        "display_name": "Qwen 3.6 Plus",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": {
          "currency": "CNY",
          "source": "https://help.aliyun.com/zh/model-studio/models",
          "tiers": [
            {
              "max_input_tokens": 256000,
              "input_per_million": 2,
              "output_per_million": 12,
              "cache_read_per_million": 0.4,
              "cache_write_per_million": 0
            },
            {
              "max_input_tokens": 1000000,
              "input_per_million": 8,
              "output_per_million": 48,
              "cache_read_per_million": 1.6,
              "cache_write_per_million": 0
            }
          ],
          "overrides": {
            "qwen-intl": {
              "currency": "CNY",
              "source": "https://help.aliyun.com/zh/model-studio/models",
              "tiers": [
                {
                  "max_input_tokens": 256000,
                  "input_per_million": 3.7471,
                  "output_per_million": 22.4826,
                  "cache_read_per_million": 0.74942,
                  "cache_write_per_million": 0
                },
                {
                  "max_input_tokens": 1000000,
                  "input_per_million": 14.9884,
                  "output_per_million": 44.965,
                  "cache_read_per_million": 2.99768,
                  "cache_write_per_million": 0
                }
              ]
            }
          }
        }
      },
      {
        "id": "qwen3.6-flash",
        "display_name": "Qwen 3.6 Flash",
        "source": "pi-ai",
        "reasoning_tokens": 16000,
        "pricing": {
          "currency": "CNY",
          "source": "https://help.aliyun.com/zh/model-studio/models",
          "tiers": [
            {
              "max_input_tokens": 256000,
              "input_per_million": 1.2,
              "output_per_million": 7.2,
              "cache_read_per_million": 0.24,
              "cache_write_per_million": 0
            },
            {
              "max_input_tokens": 1000000,
              "input_per_million": 4.8,
              "output_per_million": 28.8,
              "cache_read_per_million": 0.96,
              "cache_write_per_million": 0
            }
          ],
          "overrides": {
            "qwen-intl": {
              "currency": "CNY",
              "source": "https://help.aliyun.com/zh/model-studio/models",
              "tiers": [
                {
                  "max_input_tokens": 256000,
                  "input_per_million": 1.87355,
                  "output_per_million": 11.2413,
                  "cache_read_per_million": 0.37471,
                  "cache_write_per_million": 0
                },
                {
                  "max_input_tokens": 1000000,
                  "input_per_million": 7.4942,
                  "output_per_million": 29.9758,
                  "cache_read_per_million": 1.49884,
                  "cache_write_per_million": 0
                }
              ]
            }
          }
        }
      }
    ],
    "doubao": [
      {
        "id": "doubao-seed-2-1-pro-260628",
        "display_name": "Doubao Seed 2.1 Pro (260628)",
        "source": "fallback",
        "pricing": {
          "currency": "CNY",
          "source": "https://www.volcengine.com/docs/82379/1544106",
          "tiers": [
            {
              "input_per_million": 6,
              "output_per_million": 30,
              "cache_read_per_million": 1.2,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "doubao-seed-2-1-turbo-260628",
        "display_name": "Doubao Seed 2.1 Turbo (260628)",
        "source": "fallback",
        "recommended": true,
        "pricing": {
          "currency": "CNY",
          "source": "https://www.volcengine.com/docs/82379/1544106",
          "tiers": [
            {
              "input_per_million": 3,
              "output_per_million": 15,
              "cache_read_per_million": 0.6,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "doubao-seed-evolving",
        "display_name": "Doubao Seed Evolving",
        "source": "fallback",
        "pricing": {
          "currency": "CNY",
          "source": "https://www.volcengine.com/docs/82379/1544106",
          "tiers": [
            {
              "input_per_million": 6,
              "output_per_million": 30,
              "cache_read_per_million": 1.2,
              "cache_write_per_million": 0
            }
          ]
        }
      }
    ],
    "deepseek": [
      {
        "id": "deepseek-v4-pro",
        "display_name": "DeepSeek V4 Pro",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "recommended": true,
        "pricing": {
          "currency": "USD",
          "source": "pi-ai",
          "tiers": [
            {
              "input_per_million": 0.435,
              "output_per_million": 0.87,
              "cache_read_per_million": 0.003625,
              "cache_write_per_million": 0
            }
          ]
        }
      },
      {
        "id": "deepseek-v4-flash-vision-exp",
        "display_name": "DeepSeek V4 Flash Vision Exp",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      },
      {
        "id": "deepseek-v4-flash",
        "display_name": "DeepSeek V4 Flash",
        "source": "pi-ai",
        "reasoning_tokens": 32768,
        "pricing": null
      }
    ]
  }
})catalogue";
  return kDocument;
}

}  // namespace norva::llm
