// A daemon that is past its first run: with no provider profile stored, the settings view
// covers every page with the "add your first provider" dialog.
import { startDaemon, api } from './kit.mjs';

export async function startDaemonWithProvider(options = {}) {
  const daemon = await startDaemon(options);
  // Named unlike the configured provider and not the default, so no model call uses it.
  const saved = await api(daemon.url, '/api/llm_providers', {
    method: 'POST',
    body: {
      name: 'idle-profile', driver: 'ollama', base_url: 'http://127.0.0.1:9/v1', model: 'test-model',
      temperature: 0.7, thinking: 0, max_tokens: null, api_key: '', is_default: 0,
    },
  });
  if (saved.status !== 200 || saved.data?.error) throw new Error(`storing a provider profile failed: ${JSON.stringify(saved.data)}`);
  return daemon;
}
