const SAMPLE_HOST = "vault.example.org";

const SENTENCES = new Map([
  ["empty", "Type your vault's address."],
  ["not_https", "The address must start with https://."],
  ["extra_parts", `Use just the address, like ${SAMPLE_HOST}.`],
  ["malformed", "That doesn't look like a web address."],
  ["unreachable", "That address didn't answer. Check it and your internet connection."],
  ["not_vault", "That address isn't a Pelmoran vault."],
  ["save_failed", "Pelmoran couldn't save the address. Try again."],
]);
const FALLBACK = "Something went wrong. Try again.";

// The host's command channel: resolves with the command's value, rejects with its reason code.
async function invoke(cmd, args) {
  const channel = window.webkit?.messageHandlers?.pelmoran;
  if (!channel) throw "not_allowed";
  try {
    return await channel.postMessage({ cmd, args });
  } catch (error) {
    throw error instanceof Error ? error.message : error;
  }
}

// Only a string that is one of the table's own keys has a sentence; inherited names do not.
function sentenceFor(reason) {
  return typeof reason === "string" && SENTENCES.has(reason) ? SENTENCES.get(reason) : FALLBACK;
}

const form = document.getElementById("form");
const field = document.getElementById("address");
const error = document.getElementById("error");
const button = document.getElementById("continue");

const prefill = new URLSearchParams(window.location.search).get("prefill");
if (prefill) field.value = prefill;
field.focus();

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  error.textContent = "";
  field.removeAttribute("aria-invalid");
  button.disabled = true;
  button.textContent = "Checking\u2026";
  try {
    await invoke("set_vault_address", { address: field.value });
  } catch (reason) {
    error.textContent = sentenceFor(reason);
    field.setAttribute("aria-invalid", "true");
    button.disabled = false;
    button.textContent = "Continue";
    field.focus();
  }
});
